#pragma once
// Basic types of the COM layer on Windows (through plat_com_types.h): the
// system's own, from the SDK headers.

// Winsock's header before windows.h, which would otherwise bring the old one.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <ole2.h>

// The layer's own functions are linked into each module (a static library).
#define PLAT_COM_API
// Use on entry points that a module exports (DllGetClassObject, ...).
#define PLAT_COM_EXPORT extern "C" __declspec(dllexport)
// A PE module keeps what it does not export to itself: these have nothing
// to do there.
#define PLAT_COM_MODULE_LOCAL
#define PLAT_COM_SHARED_TYPE
#define PLAT_COM_MODULE_LOCAL_BEGIN
#define PLAT_COM_MODULE_LOCAL_END

// The most BSTR fields a record of SafeArrayCreateRecordVector may have.
inline constexpr ULONG PLAT_COM_MAX_RECORD_BSTRS = 8;
