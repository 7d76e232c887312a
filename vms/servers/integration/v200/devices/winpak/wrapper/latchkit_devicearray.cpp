// The device list WinPak hands over, checked and read.

#include "latchkit_devicearray.h"

#include "accw_imtscbserver.h"
#include "latchkit_output.h"

#include "plat_com_text.h"

#include <climits>
#include <string>

namespace Latchkit {

// A WinPak text (up to its first NUL) in the calling thread's code page.
std::string toThreadAnsi(const OLECHAR* text)
{
    std::string out;
    if (text == nullptr || *text == 0) return out;
    const size_t units = std::char_traits<OLECHAR>::length(text);
    // WideCharToMultiByte takes its length as an int; a longer text is given up as empty.
    if (units > static_cast<size_t>(INT_MAX)) return out;
    const int cch = static_cast<int>(units);
    // Four bytes per unit hold any text; ask for the size when that is not
    // representable.
    int written = 0;
    // The limit keeps units * 4 within an int. A text of 3 units gets 12 bytes and needs a single
    // conversion.
    if (units <= static_cast<size_t>(INT_MAX / 4)) {
        out.resize(units * 4);
        written = WideCharToMultiByte(CP_THREAD_ACP, 0, text, cch, out.data(), static_cast<int>(out.size()), nullptr,
                                      nullptr);
    }
    // Reached when the text was too long for the quick way or the first conversion failed. If the
    // size query fails as well, the result is empty.
    if (written == 0) {
        const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, text, cch, nullptr, 0, nullptr, nullptr);
        if (needed <= 0) return std::string();
        out.resize(static_cast<size_t>(needed));
        written = WideCharToMultiByte(CP_THREAD_ACP, 0, text, cch, out.data(), needed, nullptr, nullptr);
    }
    // Cuts the buffer to what was written: 3 ASCII letters shrink it from 12 bytes to 3. The
    // explicit input length means no closing NUL is counted.
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

std::string deviceArrayProblem(VARIANT& devices, ULONG& count)
{
    // The checks go from the outside in, and each relies on those before it: the pointer means an
    // array only once the type is right, and the array is queried only once it is not null.
    if (V_VT(&devices) != (VT_ARRAY | VT_RECORD))
        return "ListConnectedDevices returned no array of records, VARIANT type:" + std::to_string(V_VT(&devices));
    SAFEARRAY* array = V_ARRAY(&devices);
    if (array == nullptr) return "ListConnectedDevices returned a null array.";
    VARTYPE elements = VT_EMPTY;
    // The VARIANT's type and the array's own element type are stored apart and can disagree, so
    // both are checked.
    if (FAILED(SafeArrayGetVartype(array, &elements)) || elements != VT_RECORD)
        return "ListConnectedDevices returned an array of element type:" + std::to_string(elements);
    if (SafeArrayGetDim(array) != 1)
        return "ListConnectedDevices returned an array of dimensions:" + std::to_string(SafeArrayGetDim(array));
    // readDeviceArray steps through the data by this size; records of 24 bytes, say, would put
    // every name after the first in the wrong place.
    if (SafeArrayGetElemsize(array) != sizeof(WinPakDeviceRecord))
        return "ListConnectedDevices returned records of size:" + std::to_string(SafeArrayGetElemsize(array));
    // The first bound is the whole element count only because the array has one dimension.
    count = array->rgsabound[0].cElements;
    return std::string();
}

void readDeviceArray(VARIANT& devices, std::vector<VelWinPakWrapper::Device_Data>& list, GetStatusFn getStatus,
                     void* context)
{
    ULONG count = 0;
    const std::string problem = deviceArrayProblem(devices, count);
    if (!problem.empty()) {
        // Entries from an earlier call must not survive a refusal.
        list.clear();
        Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - " + problem);
        return;
    }
    void* data = nullptr;
    const HRESULT hr = SafeArrayAccessData(V_ARRAY(&devices), &data);
    if (FAILED(hr)) {
        list.clear();
        Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - SafeArrayAccessData failed with HRESULT:" +
                            Latchkit::signedHr(hr));
        return;
    }
    // Unlocks the array data before the VARIANT is cleared.
    struct Unaccess {
        SAFEARRAY* a;
        // Set up only after the access succeeded, so a failed one is not undone; from here on it
        // runs on every way out.
        ~Unaccess() { SafeArrayUnaccessData(a); }
    } unaccess{V_ARRAY(&devices)};

    // Null data is accepted for an empty array, which then gives an empty list.
    if (data == nullptr && count > 0) {
        list.clear();
        Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - ListConnectedDevices returned an array without data.");
        return;
    }
    list.clear();
    if (list.capacity() < count) list.reserve(count);
    const auto* records = static_cast<const WinPakDeviceRecord*>(data);
    for (ULONG i = 0; i < count; ++i) {
        VelWinPakWrapper::Device_Data device;
        device.name = toThreadAnsi(records[i].name);
        device.id = records[i].id;
        device.type = records[i].type;
        device.status = 0;
        ULONG status = 0;
        const HRESULT statusHr = getStatus(context, device.id, device.type, &status);
        // Only S_OK counts: another success code such as S_FALSE also leaves the status at 0 and
        // writes a line. The device stays in the list either way.
        if (statusHr == S_OK)
            device.status = status;
        else
            Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - failed GetStatus with HRESULT:" +
                                Latchkit::signedHr(statusHr));
        list.push_back(std::move(device));
    }
}

} // namespace Latchkit
