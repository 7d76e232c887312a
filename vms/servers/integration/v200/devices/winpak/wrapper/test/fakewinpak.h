#pragma once
// A minimal stand-in for WinPak's server that answers ListConnectedDevices
// with malformed VARIANTs, for the bridge's tests (libfakewinpak.so). Every
// other call succeeds; a login is always connected.

#include "plat_com_types.h"

#define FAKEWINPAK_API PLAT_COM_EXPORT

enum FakeListAnswer : int {
    FakeNullArray = 1, // VT_ARRAY|VT_RECORD with a null array
    FakeTwoDims = 2,   // a record array that claims two dimensions
    FakeIntArray = 3,  // VT_ARRAY|VT_I4: an array, but not of records
    FakeRecordVt = 5,  // VT_ARRAY|VT_RECORD whose array holds VT_I4 elements of 16 bytes
    FakeFailure = 6,   // E_FAIL with a BSTR left in the VARIANT
};

inline constexpr CLSID kFakeWinPakClsid = NS_PLAT::guidLiteral("{0F4B7C1E-3A52-4D6B-8E90-1C2D3E4F5A6B}");
#define FAKEWINPAK_CLSID_TEXT "{0F4B7C1E-3A52-4D6B-8E90-1C2D3E4F5A6B}"

FAKEWINPAK_API void fakewinpak_setListAnswer(int answer);
// Server objects alive now.
FAKEWINPAK_API int fakewinpak_liveServers();
