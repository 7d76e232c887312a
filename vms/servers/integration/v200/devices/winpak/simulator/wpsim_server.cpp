/*
 * Plays the WinPak COM server for one client object. The scripted methods run through call(),
 * which takes a plan from the shared state, delivers queued events, waits out the planned delay,
 * runs the method's own body and journals the outcome. An accepted InitServer stores the client's
 * sink, deliverEvents() calls it during later calls, and CloseServer or FinalRelease lets it go.
 * Scripts, devices, events and counters live in the state namespace and are shared by the server
 * objects of the process; an object itself keeps its sink.
 */
#include "wpsim_server.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace NS_WPSIM {

namespace {

// UpdateRegistry passes the values for %CLSID% and %LIBID%; %MODULE% is not among them and has to
// come from the module's own registrar. The Apartment model ties an object to the thread that
// created it, which is the rule call() and unexpected() check.
const char kClassScript[] = "HKCR\n"
                            "{\n"
                            "  accw.MTSCBServer = s 'MTSCBServer Class'\n"
                            "  {\n"
                            "    CLSID = s '%CLSID%'\n"
                            "  }\n"
                            "  NoRemove CLSID\n"
                            "  {\n"
                            "    ForceRemove %CLSID% = s 'MTSCBServer Class'\n"
                            "    {\n"
                            "      ProgID = s 'accw.MTSCBServer'\n"
                            "      InprocServer32 = s '%MODULE%'\n"
                            "      {\n"
                            "        val ThreadingModel = s 'Apartment'\n"
                            "      }\n"
                            "      TypeLib = s '%LIBID%'\n"
                            "    }\n"
                            "  }\n"
                            "}\n";

} // namespace

HRESULT WpSimServer::UpdateRegistry(bool doRegister)
{
    if (_pAtlModule == nullptr) return E_UNEXPECTED;
    return _pAtlModule->UpdateRegistryFromScript(kClassScript, doRegister,
                                                 {{"CLSID", kClsidText}, {"LIBID", NS_PLAT::guidToString(LIBID_Accw)}});
}

// The control socket is requested with each new object, but the state starts it once, so later
// objects change nothing there.
HRESULT WpSimServer::FinalConstruct()
{
    state::serverCreated();
    state::journal("Created");
    state::startControlSocket();
    return S_OK;
}

void WpSimServer::FinalRelease()
{
    // The sink goes first, so the count of held sinks drops before the count of live servers does.
    releaseSink();
    state::serverDestroyed();
    state::journal("Destroyed");
}

// The body gets the plan and fills `out` with what the journal shall show after the result. A
// journal line reads: name, arguments, "->", result, `out`, and the delay if there was one, so a
// plan with delayMs 200 ends in "delay=200ms".
template <class Body>
HRESULT WpSimServer::call(Method m, const std::string& args, Body&& body)
{
    std::string line = methodName(m);
    if (!args.empty()) line += " " + args;
    // A call from a foreign thread is counted but takes no plan, so it does not use up a script's
    // `times`; it delivers no events either.
    if (!IsCreatorThread()) {
        state::countCall(m);
        state::journal(line + " -> " + state::hr(RPC_E_WRONG_THREAD) + " wrong-thread");
        return RPC_E_WRONG_THREAD;
    }
    // Result, out value and delay are fixed here, before the wait. A script changed during the
    // delay affects the next call's plan, while devices and logins are looked up in the body and
    // show the newer state.
    CallPlan plan = state::planCall(m);
    // The sink's handlers run on the client's own thread, inside its call, and their journal lines
    // come before the line of the call itself.
    deliverEvents();
    if (plan.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
    std::string out;
    HRESULT h = body(plan, out);
    line += " -> " + state::hr(h);
    if (!out.empty()) line += " " + out;
    if (plan.delayMs > 0) line += " delay=" + std::to_string(plan.delayMs) + "ms";
    state::journal(line);
    return h;
}

// The position counts from 0 in the method table: IUnknown takes 0 to 2 and GetTypeInfoCount 3, so
// GetTypeInfo is 4. These calls are journaled but neither counted nor planned.
HRESULT WpSimServer::unexpected(int position)
{
    if (!IsCreatorThread()) {
        state::journal("Unexpected " + std::to_string(position) + " -> " + state::hr(RPC_E_WRONG_THREAD) +
                       " wrong-thread");
        return RPC_E_WRONG_THREAD;
    }
    state::journal("Unexpected " + std::to_string(position) + " -> " + state::hr(E_NOTIMPL));
    return E_NOTIMPL;
}

void WpSimServer::deliverEvents()
{
    // Without a sink the queue is left alone, so events wait for a login instead of being lost.
    if (d_sink == nullptr) return;
    // The sink's primary interface continues after IDispatch's methods with
    // the event-text (7) and server-error (8) handlers. They are called
    // through the sink's method table: the sink is some other module's class.
    void** table = *reinterpret_cast<void***>(d_sink);
    // The object is passed as an explicit first argument, because these are plain function
    // pointers and not member calls.
    auto onEventText = reinterpret_cast<HRESULT (*)(IDispatch*, BSTR)>(table[7]);
    auto onServerError = reinterpret_cast<HRESULT (*)(IDispatch*)>(table[8]);
    // The events are taken out of the queue as a list of their own, so one queued while a handler
    // runs waits for the next delivery.
    for (auto& e : state::takeEvents()) {
        if (e.kind == QueuedEvent::ServerError) {
            HRESULT h = onServerError(d_sink);
            state::journal("ServerError -> " + state::hr(h));
            continue;
        }
        // A null text and an empty one stay distinct: allocText gives a zero-length BSTR for an
        // empty string, not a null pointer.
        BSTR text = e.kind == QueuedEvent::NullText ? nullptr : allocText(e.text);
        // Quoted before the handler runs, so the journal shows what was sent. The BSTR stays ours
        // and is freed after the call, as COM requires for an input argument.
        std::string shown = state::quote(textUnits(text));
        HRESULT h = onEventText(d_sink, text);
        SysFreeString(text);
        state::journal("Event " + shown + " -> " + state::hr(h));
    }
}

void WpSimServer::takeSink(IDispatch* sink)
{
    // Taking the held sink again must not release it first: that could drop its last reference,
    // and the count of held sinks would move for nothing.
    if (sink == d_sink) return;
    releaseSink();
    if (sink != nullptr) {
        sink->AddRef();
        d_sink = sink;
        state::sinkTaken();
    }
}

void WpSimServer::releaseSink()
{
    if (d_sink == nullptr) return;
    // The member is cleared before Release, which may run the client's code. Should that come back
    // here, it finds no sink and cannot release it twice.
    IDispatch* s = d_sink;
    d_sink = nullptr;
    state::sinkReleased();
    s->Release();
}

HRESULT WpSimServer::GetTypeInfoCount(UINT* pctinfo)
{
    // The count is written even when the script sets a failing result; without a scripted value it
    // is 0.
    return call(Method::GetTypeInfoCount, "", [&](const CallPlan& p, std::string& out) {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = static_cast<UINT>(p.outValue.value_or(0));
        out = "count=" + std::to_string(*pctinfo);
        return p.result.value_or(S_OK);
    });
}

HRESULT WpSimServer::GetTypeInfo(UINT, LCID, ITypeInfo**)
{
    return unexpected(4);
}
HRESULT WpSimServer::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return unexpected(5);
}
HRESULT WpSimServer::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return unexpected(6);
}

HRESULT WpSimServer::InitServer(IDispatch* sink, LONG mode, BSTR user, BSTR password, LONG flags,
                                VARIANT_BOOL* connected)
{
    // The password never reaches the journal: it shows as *** or, for a null pointer, as null.
    std::string args = std::string(sink ? "sink" : "null") + " " + std::to_string(mode) + " " +
                       state::quote(textUnits(user)) + " " + (password ? "***" : "null") + " " + std::to_string(flags);
    HRESULT h = call(Method::InitServer, args, [&](const CallPlan& p, std::string& out) {
        if (connected == nullptr) return E_POINTER;
        // A scripted result other than S_OK, S_FALSE included, ends the call before `connected` is
        // written or a login is checked.
        if (p.result && *p.result != S_OK) return *p.result;
        VARIANT_BOOL c;
        // A scripted value replaces the login check and is passed on as it is.
        if (p.outValue)
            c = static_cast<VARIANT_BOOL>(*p.outValue);
        else
            c = state::acceptLogin(NS_PLAT::bstrToUtf8(user), NS_PLAT::bstrToUtf8(password)) ? VARIANT_TRUE
                                                                                             : VARIANT_FALSE;
        *connected = c;
        out = "connected=" + std::to_string(c);
        // Only exactly VARIANT_TRUE (-1) brings the sink in. A scripted value of 1 is reported as
        // connected=1, yet the sink is not taken.
        if (c == VARIANT_TRUE) takeSink(sink);
        return S_OK;
    });
    // Events queued before the login reach the sink it brought.
    if (h == S_OK && IsCreatorThread()) deliverEvents();
    return h;
}

HRESULT WpSimServer::CloseServer(IDispatch* sink, VARIANT_BOOL* success)
{
    // The argument only decides what the journal says; the sink released below is the one held,
    // whichever was passed.
    std::string args = sink == nullptr ? "null" : (sink == d_sink ? "sink" : "other-sink");
    return call(Method::CloseServer, args, [&](const CallPlan& p, std::string& out) {
        if (success == nullptr) return E_POINTER;
        HRESULT h = p.result.value_or(S_OK);
        VARIANT_BOOL s = p.outValue ? static_cast<VARIANT_BOOL>(*p.outValue) : VARIANT_TRUE;
        *success = s;
        out = "success=" + std::to_string(s);
        // A scripted failure or a success of 0 keeps the sink, so later calls go on delivering
        // events to it.
        if (h == S_OK && s != VARIANT_FALSE) releaseSink();
        return h;
    });
}

HRESULT WpSimServer::command(Method m, ULONG id)
{
    // The id is journaled but not looked up, so an unknown device also gets S_OK unless the script
    // says otherwise.
    return call(m, std::to_string(id), [&](const CallPlan& p, std::string&) { return p.result.value_or(S_OK); });
}

HRESULT WpSimServer::PulseForSeconds(ULONG id, LONG mode, ULONG seconds)
{
    return call(Method::PulseForSeconds,
                std::to_string(id) + " " + std::to_string(mode) + " " + std::to_string(seconds),
                [&](const CallPlan& p, std::string&) { return p.result.value_or(S_OK); });
}

HRESULT WpSimServer::GetStatus(ULONG id, ULONG type, ULONG* status)
{
    return call(Method::GetStatus, std::to_string(id) + " " + std::to_string(type),
                [&](const CallPlan& p, std::string& out) {
                    if (status == nullptr) return E_POINTER;
                    uint32_t value = 0;
                    HRESULT h = E_INVALIDARG;
                    // When the state returns false, the answer is E_INVALIDARG whatever it left in
                    // `h`.
                    if (!state::deviceStatus(id, &value, &h)) h = E_INVALIDARG;
                    // A scripted value outranks the device's own, and a scripted result outranks
                    // both. For an unknown id, a value of 5 alone gives S_OK and 5; with E_FAIL
                    // scripted as well, the call returns E_FAIL and leaves `status` unwritten.
                    if (p.outValue) {
                        value = static_cast<uint32_t>(*p.outValue);
                        h = S_OK;
                    }
                    if (p.result) h = *p.result;
                    if (h == S_OK) {
                        *status = value;
                        out = "status=" + std::to_string(value);
                    }
                    return h;
                });
}

HRESULT WpSimServer::ListConnectedDevices(VARIANT* devices)
{
    return call(Method::ListConnectedDevices, "", [&](const CallPlan& p, std::string& out) {
        if (devices == nullptr) return E_POINTER;
        // Done before any failing return, so the caller can clear the VARIANT whatever the result.
        VariantInit(devices);
        if (p.result && *p.result != S_OK) return *p.result;
        ListAnswer mode = state::listAnswer();
        if (mode == ListAnswer::NoArray) {
            // A plain number instead of an array, for the client's type check to meet.
            devices->vt = VT_I4;
            devices->lVal = 42;
            out = "no-array";
            return p.result.value_or(S_OK);
        }
        std::vector<Device> list = mode == ListAnswer::EmptyArray ? std::vector<Device>{} : state::devices();
        // The size is also the stride of the copy below: at 24, record 2 starts at byte 48, and
        // the bytes after each DeviceRecord are left as they were created.
        ULONG size = mode == ListAnswer::WrongRecordSize ? 24 : sizeof(DeviceRecord);
        // Tells the array that each record holds one BSTR, at byte 0.
        const ULONG bstrOffset = 0;
        SAFEARRAY* psa = SafeArrayCreateRecordVector(size, 0, static_cast<ULONG>(list.size()), &bstrOffset, 1);
        if (psa == nullptr) return E_OUTOFMEMORY;
        auto* data = static_cast<unsigned char*>(psa->pvData);
        for (size_t i = 0; i < list.size(); ++i) {
            DeviceRecord r{};
            const Device& d = list[i];
            r.name = (d.nullName || mode == ListAnswer::NullNames) ? nullptr : allocText(d.name);
            r.id = d.id;
            r.type = d.type;
            // Copying the bytes hands the name's BSTR over to the array, so it must not be freed
            // here.
            std::memcpy(data + i * size, &r, sizeof r);
        }
        devices->vt = VT_ARRAY | VT_RECORD;
        devices->parray = psa;
        out = "devices=" + std::to_string(list.size());
        if (mode == ListAnswer::EmptyArray) out += " empty";
        if (mode == ListAnswer::WrongRecordSize) out += " record-size=24";
        if (mode == ListAnswer::NullNames) out += " null-names";
        // Any other scripted result has returned above, so this is S_OK.
        return p.result.value_or(S_OK);
    });
}

// This method and Run bypass call(): they take no plan, deliver no events and check no thread.
HRESULT WpSimServer::GetRunningClass(LPCLSID lpClsid)
{
    if (lpClsid == nullptr) return E_POINTER;
    *lpClsid = kClsid;
    return S_OK;
}

HRESULT WpSimServer::Run(LPBINDCTX)
{
    state::journal("Run -> " + state::hr(S_OK));
    return S_OK;
}

} // namespace NS_WPSIM
