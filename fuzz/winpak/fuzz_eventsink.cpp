// The bridge's event sink as WinPak calls it, with arguments built from the
// input: the two methods of its primary table (event text, server error) and
// the dispatch part's Invoke with a DISPID and DISPPARAMS of any shape
// (argument count, named arguments and their positions, each argument's
// type: texts, null texts, integers, by-reference values, unknown types).
// Between calls the queued texts are taken the way the wrapper takes them,
// newest first. The rest of what a server may call on a sink goes to either
// part: QueryInterface for a known or an arbitrary interface (and Release of
// what it gives), the type information and name lookups, the primary part's
// Invoke and the error-information question.
//
// The queue never holds more than 1000 texts, every text taken is valid
// UTF-8, and every string made here or by the sink is freed again.

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_winpaksupport.h"
#include "core_string.h"
#include "latchkit_devicearray.h"
#include "plat_com_registry.h"
#include "plat_com_runtime.h"
#include "wpvelcallback.h"

namespace {

using fuzzwinpak::text;
using NS_CORE::IsValidUtf8;

template <class... A>
HRESULT slot(void* obj, int pos, A... args)
{
    using Fn = HRESULT (*)(void*, A...);
    return reinterpret_cast<Fn>((*static_cast<void***>(obj))[pos])(obj, args...);
}

// The arguments of one Invoke. Whatever an argument points to lives here
// until the call is over.
struct Arguments {
    std::vector<VARIANTARG> args;
    std::vector<DISPID> named;
    std::vector<BSTR> strings;
    std::vector<LONG> longs;
    std::vector<VARIANT_BOOL> bools;
    std::vector<BSTR> byrefStrings;
    std::vector<VARIANT> inner;

    Arguments(fuzzsupport::Reader& in, UINT count)
        : args(count), longs(count), bools(count), byrefStrings(count), inner(count)
    {
        for (UINT i = 0; i < count; ++i) {
            VARIANTARG& v = args[i];
            VariantInit(&v);
            VariantInit(&inner[i]);
            switch (in.u8() % 11) {
            case 0: break; // VT_EMPTY
            case 1: V_VT(&v) = VT_NULL; break;
            case 2:
                V_VT(&v) = VT_BSTR;
                V_BSTR(&v) = text(in);
                strings.push_back(V_BSTR(&v));
                break;
            case 3:
                V_VT(&v) = VT_I4;
                V_I4(&v) = static_cast<LONG>(in.u16());
                break;
            case 4:
                byrefStrings[i] = text(in);
                strings.push_back(byrefStrings[i]);
                V_VT(&v) = VT_BSTR | VT_BYREF;
                v.pbstrVal = &byrefStrings[i];
                break;
            case 5:
                longs[i] = static_cast<LONG>(in.u16());
                V_VT(&v) = VT_I4 | VT_BYREF;
                v.plVal = &longs[i];
                break;
            case 6:
                V_VT(&v) = VT_BOOL;
                V_BOOL(&v) = in.u8() & 1 ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case 7:
                bools[i] = in.u8() & 1 ? VARIANT_TRUE : VARIANT_FALSE;
                V_VT(&v) = VT_BOOL | VT_BYREF;
                v.pboolVal = &bools[i];
                break;
            case 8: {
                // A VARIANT by reference holding a text or an integer.
                VARIANT& held = inner[i];
                if (in.u8() & 1) {
                    V_VT(&held) = VT_BSTR;
                    V_BSTR(&held) = text(in);
                    strings.push_back(V_BSTR(&held));
                } else {
                    V_VT(&held) = VT_I4;
                    V_I4(&held) = in.u16();
                }
                V_VT(&v) = VT_VARIANT | VT_BYREF;
                v.pvarVal = &held;
                break;
            }
            case 9:
                V_VT(&v) = VT_DISPATCH;
                v.pdispVal = nullptr;
                break;
            default:
                // A type the sink does not know, with nothing to point to.
                V_VT(&v) = static_cast<VARTYPE>(in.u8() | 0x40);
                break;
            }
        }
    }
    ~Arguments()
    {
        for (BSTR s : strings) SysFreeString(s);
    }
};

// The interface a server asks for: one the sink knows of, or any.
IID askedInterface(fuzzsupport::Reader& in)
{
    static const IID known[] = {IID_IUnknown, IID_IDispatch, IID_IWpVelCallback, DIID_IWPAVCallBack,
                                IID_ISupportErrorInfo};
    const uint8_t pick = in.u8();
    if (pick % 6 < 5) return known[pick % 6];
    IID any{};
    const std::string_view bytes = in.take(sizeof(any));
    std::memcpy(&any, bytes.data(), bytes.size());
    return any;
}

// One of the calls a server makes on the sink besides its events, on the
// primary part or on the dispatch part. What is handed out is given back.
template <class Part>
void serverCall(Part* part, fuzzsupport::Reader& in, uint8_t what, bool primary)
{
    switch (what % 4) {
    case 0: {
        const IID iid = askedInterface(in);
        void* got = reinterpret_cast<void*>(1);
        HRESULT hr;
        if constexpr (std::is_base_of_v<IUnknown, Part>)
            hr = part->QueryInterface(iid, &got);
        else
            hr = part->_LocDEQueryInterface(iid, &got);
        if ((hr == S_OK) != (got != nullptr)) std::abort();
        if (got) {
            if constexpr (std::is_base_of_v<IUnknown, Part>)
                static_cast<IUnknown*>(got)->Release();
            else
                static_cast<Part*>(got)->_LocDERelease();
        }
        break;
    }
    case 1: {
        UINT count = 7;
        if (part->GetTypeInfoCount(&count) == S_OK && count != 0) std::abort();
        ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
        (void)part->GetTypeInfo(in.u8(), 0, &info);
        if (info != nullptr) std::abort();
        (void)part->GetTypeInfoCount(nullptr);
        (void)part->GetTypeInfo(0, 0, nullptr);
        break;
    }
    case 2: {
        const UINT n = in.u8() % 4;
        std::vector<BSTR> names(n);
        for (BSTR& name : names) name = text(in);
        std::vector<DISPID> ids(n + 1, 1234);
        (void)part->GetIDsOfNames(IID_NULL, names.data(), n, 0, (in.u8() & 1) ? nullptr : ids.data());
        for (BSTR name : names) SysFreeString(name);
        break;
    }
    default:
        if (primary) {
            // The primary part has no members to call by number.
            VARIANT result;
            VariantInit(&result);
            DISPPARAMS dp{};
            if (part->Invoke(static_cast<DISPID>(static_cast<int8_t>(in.u8())), IID_NULL, 0, DISPATCH_METHOD, &dp,
                             &result, nullptr, nullptr) != DISP_E_MEMBERNOTFOUND)
                std::abort();
            VariantClear(&result);
        }
        break;
    }
}

void takeEvents(CWpVelCallback& sink)
{
    while (!sink.m_events.empty()) {
        const std::string line = Latchkit::toThreadAnsi(sink.m_events.back().GetString());
        if (!IsValidUtf8(line)) std::abort();
        sink.m_events.pop_back();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::install();
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    // WinPak's type library must be registered for the dispatch part to
    // answer: a registry of this run's own.
    static char dir[] = "/tmp/fuzz_eventsink_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    static const std::string registry = std::string(dir) + "/registry.reg";
    setenv("PORTWELL_REGISTRY", registry.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    const NS_PLAT::TypeLibDesc accw{LIBID_Accw, "Accw", 1, 0, 0, {}};
    if (FAILED(NS_PLAT::RegisterTypeLibDesc(accw, "/proc/self/exe", true))) std::abort();
    if (CoInitialize(nullptr) != S_OK) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    const long stringsBefore = NS_PLAT::comLiveStrings();
    {
        CComObject<CWpVelCallback>* sink = nullptr;
        if (CComObject<CWpVelCallback>::CreateInstance(&sink) != S_OK || sink == nullptr) std::abort();
        sink->AddRef();
        IDispatch* primary = static_cast<IDispatch*>(static_cast<IWpVelCallback*>(sink));
        // The dispatch part, called by its own type (its method table is
        // the IDispatch-shaped one WinPak would call).
        using EventPart = IDispEventImpl<1, CWpVelCallback, &DIID_IWPAVCallBack, &LIBID_Accw, 1, 0>;
        EventPart* events = static_cast<EventPart*>(sink);
        fuzzsupport::Reader in(data, size);
        for (int calls = 0; in.left() > 0 && calls < 64; ++calls) {
            const uint8_t op = in.u8();
            switch (op % 5) {
            case 0: {
                BSTR t = text(in);
                slot(primary, 7, t);
                SysFreeString(t);
                break;
            }
            case 1: slot(primary, 8); break;
            case 2: {
                // Many texts at once: the queue keeps the newest 1000.
                const size_t n = 900 + in.u8();
                for (size_t i = 0; i < n; ++i) slot(primary, 7, static_cast<BSTR>(nullptr));
                break;
            }
            case 3: {
                const DISPID dispid = static_cast<DISPID>(in.u8() % 4);
                const UINT count = in.u8() % 10;
                Arguments a(in, count);
                DISPPARAMS dp{};
                dp.cArgs = count;
                dp.rgvarg = count ? a.args.data() : nullptr;
                const UINT named = in.u8() % (count + 2);
                if (named > 0) {
                    for (UINT j = 0; j < named; ++j)
                        a.named.push_back(static_cast<DISPID>(static_cast<int8_t>(in.u8())));
                    dp.cNamedArgs = named;
                    dp.rgdispidNamedArgs = (op & 0x80) ? nullptr : a.named.data();
                }
                VARIANT result;
                VariantInit(&result);
                events->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
                VariantClear(&result);
                break;
            }
            default:
                if (op & 0x80) {
                    const uint8_t what = in.u8();
                    if (what & 0x10)
                        serverCall(events, in, what, false);
                    else if (what & 0x20)
                        (void)static_cast<ISupportErrorInfo*>(sink)->InterfaceSupportsErrorInfo(askedInterface(in));
                    else
                        serverCall(primary, in, what, true);
                } else {
                    takeEvents(*sink);
                }
                break;
            }
            if (sink->m_events.size() > CWpVelCallback::kMaxEvents) std::abort();
        }
        takeEvents(*sink);
        sink->Release();
    }
    if (NS_PLAT::comLiveStrings() != stringsBefore) std::abort();
    return 0;
}
