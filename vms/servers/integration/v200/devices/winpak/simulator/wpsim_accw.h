#pragma once
// The simulator's view of WinPak's type library Accw 1.0: the server
// interface method by method at the positions of its table, and the sink as
// WinPak calls it.

#include "plat_com_interfaces.h"
#include "plat_com_types.h"

// IMTSCBServer: dual; 0-2 IUnknown, 3-6 IDispatch, then these. Declared at
// global scope under WinPak's own name, so that a client's declaration of the
// same interface names the same type (sanitizers compare the names).
struct IMTSCBServer : IDispatch {
  virtual HRESULT InitServer(IDispatch* sink, LONG mode, BSTR user, BSTR password, LONG flags,
                             VARIANT_BOOL* connected) = 0;                          // 7
  virtual HRESULT CloseServer(IDispatch* sink, VARIANT_BOOL* success) = 0;          // 8
  virtual HRESULT Method09() = 0;
  virtual HRESULT Method10() = 0;
  virtual HRESULT Method11() = 0;
  virtual HRESULT Method12() = 0;
  virtual HRESULT Method13() = 0;
  virtual HRESULT Method14() = 0;
  virtual HRESULT Method15() = 0;
  virtual HRESULT Method16() = 0;
  virtual HRESULT Method17() = 0;
  virtual HRESULT Method18() = 0;
  virtual HRESULT Method19() = 0;
  virtual HRESULT Method20() = 0;
  virtual HRESULT Method21() = 0;
  virtual HRESULT Method22() = 0;
  virtual HRESULT Lock(ULONG id) = 0;                                               // 23
  virtual HRESULT Unlock(ULONG id) = 0;                                             // 24
  virtual HRESULT Shunt(ULONG id) = 0;                                              // 25
  virtual HRESULT Unshunt(ULONG id) = 0;                                            // 26
  virtual HRESULT Pulse(ULONG id) = 0;                                              // 27
  virtual HRESULT Energize(ULONG id) = 0;                                           // 28
  virtual HRESULT DeEnergize(ULONG id) = 0;                                         // 29
  virtual HRESULT PulseForSeconds(ULONG id, LONG mode, ULONG seconds) = 0;          // 30
  virtual HRESULT Method31() = 0;
  virtual HRESULT Method32() = 0;
  virtual HRESULT Method33() = 0;
  virtual HRESULT Method34() = 0;
  virtual HRESULT GetStatus(ULONG id, ULONG type, ULONG* status) = 0;               // 35
  virtual HRESULT ListConnectedDevices(VARIANT* devices) = 0;                       // 36
};

namespace NS_WPSIM {

using ::IMTSCBServer;

// The sink WinPak is given is called through its primary method table:
// 7 event text (BSTR), 8 server error (no argument), right after IDispatch's.

// One record of the device array.
struct DeviceRecord {
  BSTR name;
  ULONG id;
  ULONG type;
};
static_assert(sizeof(DeviceRecord) == 16);

inline constexpr IID IID_IMTSCBServer = NS_PLAT::guidLiteral("{BF3EBC54-109D-4668-8834-C03B62DF7537}");
inline constexpr IID DIID_IWPAVCallBack = NS_PLAT::guidLiteral("{1888861D-A534-11D3-9445-00902730004E}");
inline constexpr GUID LIBID_Accw = NS_PLAT::guidLiteral("{F8EFDA04-97DF-11D3-9438-00902730004E}");

} // namespace NS_WPSIM

PLAT_COM_INTERFACE_ID(IMTSCBServer, "{BF3EBC54-109D-4668-8834-C03B62DF7537}");
