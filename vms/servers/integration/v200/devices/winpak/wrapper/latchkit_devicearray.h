#pragma once
// The device list as WinPak's ListConnectedDevices hands it over: a VARIANT
// holding a one-dimensional SAFEARRAY of 16-byte records {BSTR name; u32 id;
// u32 type}. Everything in it comes from WinPak and is checked before use.

#include "velwinpakwrapper.h"

#include "plat_com_runtime.h"
#include "plat_com_types.h"

#include <string>
#include <vector>

namespace Latchkit {

// A WinPak text (up to its first NUL) in the calling thread's code page.
std::string toThreadAnsi(const OLECHAR* text);

// Why the array in devices cannot be read, or "" when it can; count gets its
// element count.
std::string deviceArrayProblem(VARIANT& devices, ULONG& count);

// WinPak's GetStatus for one device.
using GetStatusFn = HRESULT (*)(void* context, ULONG id, ULONG type, ULONG* status);

// Replaces list with the records of devices (what a successful
// ListConnectedDevices returned), each with the status getStatus reports (0
// when it fails). An array that cannot be read leaves list empty; every
// refusal and failed status writes its line.
void readDeviceArray(VARIANT& devices, std::vector<VelWinPakWrapper::Device_Data>& list, GetStatusFn getStatus,
                     void* context);

} // namespace Latchkit
