#pragma once
// The simulator's names for WinPak's type library Accw 1.0 (the server
// interface itself is the shared declaration) and the sink as WinPak calls
// it.

#include "accw_imtscbserver.h"

namespace NS_WPSIM {

using ::IMTSCBServer;

// The sink WinPak is given is called through its primary method table:
// 7 event text (BSTR), 8 server error (no argument), right after IDispatch's.

// One record of the device array.
using DeviceRecord = ::WinPakDeviceRecord;

inline constexpr IID IID_IMTSCBServer = ComInterfaceTraits<IMTSCBServer>::iid;
using ::DIID_IWPAVCallBack;
using ::LIBID_Accw;

} // namespace NS_WPSIM
