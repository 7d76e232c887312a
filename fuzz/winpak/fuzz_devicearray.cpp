// The bridge's reading of WinPak's device list: the checks of the VARIANT
// that ListConnectedDevices returns and the records inside it, with a VARIANT
// built from the input. The first byte picks the form:
//   0-3: an array of records, 16 bytes each (4-7: of the size in byte 2);
//   8: a VARIANT of another type; 9: a record array without its array;
//   10: a vector of integers; 11: a vector of texts;
// bit 4 of the first byte: the array claims 0 or 2 dimensions; bit 5 (forms
// 10 and 11): the VARIANT claims an array of records whatever the array
// holds; bit 6 (forms 0-7): the array has lost its data.
// Byte 1 is the element count (at most 64); then each record takes a name
// (u8 kind: 0 null, else a UTF-16 text of u8 units from the input), u32 id,
// u32 type, and what GetStatus answers for it (u8: 0 S_OK with a u32 status,
// else a failure).
//
// Every name the bridge hands on is valid UTF-8, the list has one entry per
// record of a readable array and none otherwise, and every string and array
// made here is freed again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_winpaksupport.h"
#include "accw_imtscbserver.h"
#include "core_string.h"
#include "latchkit_devicearray.h"
#include "plat_com_runtime.h"

namespace {

struct Answer {
    HRESULT hr;
    ULONG status;
};

HRESULT scriptedStatus(void* context, ULONG, ULONG, ULONG* status)
{
    auto* answers = static_cast<std::vector<Answer>*>(context);
    if (answers->empty()) return E_FAIL;
    const Answer a = answers->front();
    answers->erase(answers->begin());
    if (a.hr == S_OK) *status = a.status;
    return a.hr;
}

uint32_t u32(fuzzsupport::Reader& in)
{
    const uint32_t lo = in.u16();
    return lo | (static_cast<uint32_t>(in.u16()) << 16);
}

using fuzzwinpak::text;
using NS_CORE::IsValidUtf8;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::install();
    // The bridge's lines go to standard output; a run shows none of them.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    const long stringsBefore = NS_PLAT::comLiveStrings();
    const long arraysBefore = NS_PLAT::comLiveArrays();
    {
        fuzzsupport::Reader in(data, size);
        const uint8_t form = in.u8();
        const ULONG count = in.u8() % 65;
        const uint8_t sizeByte = in.u8();
        VARIANT devices;
        VariantInit(&devices);
        std::vector<Answer> answers;
        bool readable = false;
        void* lostData = nullptr; // given back before the array is freed
        const uint8_t kind = form & 0x0f;
        if (kind < 8) {
            ULONG recordSize = sizeof(WinPakDeviceRecord);
            if (kind >= 4) recordSize = sizeByte % 33;
            const ULONG nameOffset = 0;
            SAFEARRAY* array =
                SafeArrayCreateRecordVector(recordSize, 0, count, &nameOffset, recordSize >= sizeof(BSTR) ? 1 : 0);
            if (array) {
                void* raw = nullptr;
                if (SafeArrayAccessData(array, &raw) == S_OK) {
                    auto* bytes = static_cast<uint8_t*>(raw);
                    for (ULONG i = 0; i < count; ++i) {
                        uint8_t* record = bytes + static_cast<size_t>(i) * recordSize;
                        BSTR name = text(in);
                        if (recordSize >= sizeof(BSTR))
                            std::memcpy(record, &name, sizeof(name));
                        else
                            SysFreeString(name);
                        const uint32_t id = u32(in), type = u32(in);
                        if (recordSize >= 12) std::memcpy(record + 8, &id, 4);
                        if (recordSize >= 16) std::memcpy(record + 12, &type, 4);
                        const uint8_t answer = in.u8();
                        answers.push_back({answer == 0 ? S_OK : static_cast<HRESULT>(0x80004000u | answer), u32(in)});
                    }
                    SafeArrayUnaccessData(array);
                }
                const bool dims = (form & 0x10) != 0;
                if (dims) array->cDims = static_cast<USHORT>(sizeByte & 1 ? 2 : 0);
                const bool lost = (form & 0x40) != 0;
                if (lost) {
                    lostData = array->pvData;
                    array->pvData = nullptr;
                }
                V_VT(&devices) = VT_ARRAY | VT_RECORD;
                V_ARRAY(&devices) = array;
                readable = !dims && !lost && recordSize == sizeof(WinPakDeviceRecord);
            }
        } else if (kind == 9) {
            V_VT(&devices) = VT_ARRAY | VT_RECORD;
            V_ARRAY(&devices) = nullptr;
        } else if (kind == 10 || kind == 11) {
            V_VT(&devices) = (form & 0x20) ? VT_ARRAY | VT_RECORD : VT_ARRAY | (kind == 10 ? VT_I4 : VT_BSTR);
            V_ARRAY(&devices) = SafeArrayCreateVector(kind == 10 ? VT_I4 : VT_BSTR, 0, count);
        } else {
            V_VT(&devices) = VT_I4;
            V_I4(&devices) = static_cast<LONG>(u32(in));
        }

        std::vector<VelWinPakWrapper::Device_Data> list(3); // replaced whatever happens
        const size_t expected = readable ? count : 0;
        Latchkit::readDeviceArray(devices, list, &scriptedStatus, &answers);
        if (list.size() != expected) std::abort();
        for (const auto& d : list)
            if (!IsValidUtf8(d.name)) std::abort();
        if (V_VT(&devices) == (VT_ARRAY | VT_RECORD) && V_ARRAY(&devices)) {
            // As made, so that it is freed whole.
            V_ARRAY(&devices)->cDims = 1;
            if (lostData) V_ARRAY(&devices)->pvData = lostData;
        }
        VariantClear(&devices);
    }
    if (NS_PLAT::comLiveStrings() != stringsBefore || NS_PLAT::comLiveArrays() != arraysBefore) std::abort();
    return 0;
}
