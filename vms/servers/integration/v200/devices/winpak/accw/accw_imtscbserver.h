#pragma once
// WinPak's server interface IMTSCBServer (type library Accw 1.0), declared
// once for every side of the calls: the bridge that calls it, the simulator
// that stands in for WinPak and the test servers. WinPak's server is a dual
// interface whose methods are reached by their position in its method table:
// 0-2 IUnknown, 3-6 IDispatch, then WinPak's own. Positions the bridge does
// not use keep their slots, so that every position below is the one WinPak's
// object has. Declared at global scope under WinPak's own name: the
// sanitizer's dynamic-type check compares the type by name across libraries.

#include "plat_com_interfaces.h"
#include "plat_com_ptr_inline.h"
#include "plat_com_types.h"

// One record of the array that ListConnectedDevices hands back.
struct WinPakDeviceRecord {
    BSTR name;
    ULONG id;
    ULONG type;
};
static_assert(sizeof(WinPakDeviceRecord) == 16, "WinPak's device record is 16 bytes");
// The record's identifier in the type library (for a record array's
// description, GetRecordInfoFromGuids).
inline constexpr GUID GUID_WinPakDeviceRecord = NS_PLAT::guidLiteral("{1C5E0BBD-0D7A-41A1-8C4A-6CD3DF19F1AA}");

struct IMTSCBServer : IDispatch {
    // 7: logs in; `connected` is VARIANT_TRUE when the login succeeded.
    virtual HRESULT InitServer(IDispatch* sink, LONG mode, BSTR userName, BSTR password, LONG flags,
                               VARIANT_BOOL* connected) = 0;
    // 8: logs out.
    virtual HRESULT CloseServer(IDispatch* sink, VARIANT_BOOL* success) = 0;
    // 9-22: not used by the bridge.
    virtual HRESULT Reserved09() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    virtual HRESULT Reserved12() = 0;
    virtual HRESULT Reserved13() = 0;
    virtual HRESULT Reserved14() = 0;
    virtual HRESULT Reserved15() = 0;
    virtual HRESULT Reserved16() = 0;
    virtual HRESULT Reserved17() = 0;
    virtual HRESULT Reserved18() = 0;
    virtual HRESULT Reserved19() = 0;
    virtual HRESULT Reserved20() = 0;
    virtual HRESULT Reserved21() = 0;
    virtual HRESULT Reserved22() = 0;
    // 23-29: door and output commands on one device.
    virtual HRESULT Lock(ULONG deviceId) = 0;
    virtual HRESULT Unlock(ULONG deviceId) = 0;
    virtual HRESULT Shunt(ULONG deviceId) = 0;
    virtual HRESULT Unshunt(ULONG deviceId) = 0;
    virtual HRESULT Pulse(ULONG deviceId) = 0;
    virtual HRESULT Energize(ULONG deviceId) = 0;
    virtual HRESULT DeEnergize(ULONG deviceId) = 0;
    // 30: pulse for a number of seconds.
    virtual HRESULT PulseForSeconds(ULONG deviceId, LONG mode, ULONG seconds) = 0;
    // 31-34: not used by the bridge.
    virtual HRESULT Reserved31() = 0;
    virtual HRESULT Reserved32() = 0;
    virtual HRESULT Reserved33() = 0;
    virtual HRESULT Reserved34() = 0;
    // 35: the state of one device.
    virtual HRESULT GetStatus(ULONG deviceId, ULONG deviceType, ULONG* status) = 0;
    // 36: every device, as a VARIANT holding a one-dimensional array of
    // WinPakDeviceRecord.
    virtual HRESULT ListConnectedDevices(VARIANT* devices) = 0;
};

PLAT_COM_INTERFACE_ID(IMTSCBServer, "{BF3EBC54-109D-4668-8834-C03B62DF7537}");
PLAT_COM_SMARTPTR_TYPEDEF(IMTSCBServer);

// WinPak's event interface (a dispatch interface: event 1 carries one text,
// event 2 reports a server error) and the type library that describes it.
inline constexpr IID DIID_IWPAVCallBack = NS_PLAT::guidLiteral("{1888861D-A534-11D3-9445-00902730004E}");
inline constexpr GUID LIBID_Accw = NS_PLAT::guidLiteral("{F8EFDA04-97DF-11D3-9438-00902730004E}");
