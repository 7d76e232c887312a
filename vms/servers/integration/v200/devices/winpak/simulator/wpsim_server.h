/*
 * Declares a COM object that answers WinPak's server method table for the simulator. Device
 * commands that take just an id funnel into one helper and the reserved positions into another, so
 * each slot adds nothing but its own Method value or position number. The object itself keeps one
 * sink pointer; scripted answers, devices and counters are shared by the whole process and are
 * reached through the functions of wpsim_state.h.
 */
#pragma once
// The simulated WinPak server object (class "accw.MTSCBServer").

#include "wpsim_accw.h"
#include "wpsim_controller.h"
#include "wpsim_state.h"

#include "plat_com_classlib_inline.h"

#include <string>

namespace NS_WPSIM {

class WpSimServer : public IMTSCBServer,
                    public IRunnableObject,
                    public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<WpSimServer, &kClsid> {
public:
    WpSimServer() = default;
    WpSimServer(const WpSimServer&) = delete;
    WpSimServer& operator=(const WpSimServer&) = delete;

    DECLARE_NOT_AGGREGATABLE(WpSimServer)
    static HRESULT UpdateRegistry(bool doRegister);

    // The first entry also answers for IUnknown in this kind of map, so the IMTSCBServer part
    // gives the object its identity. IDispatch is resolved through the same part, since
    // IMTSCBServer is itself a dispatch interface.
    BEGIN_COM_MAP(WpSimServer)
    COM_INTERFACE_ENTRY_IID(IID_IMTSCBServer, IMTSCBServer)
    COM_INTERFACE_ENTRY2(IDispatch, IMTSCBServer)
    COM_INTERFACE_ENTRY(IRunnableObject)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // IDispatch (3-6)
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;

    // IMTSCBServer (7-36)
    HRESULT InitServer(IDispatch* sink, LONG mode, BSTR user, BSTR password, LONG flags,
                       VARIANT_BOOL* connected) override;
    HRESULT CloseServer(IDispatch* sink, VARIANT_BOOL* success) override;
    // The number is the position in the method table, counted from QueryInterface at 0. IDispatch
    // ends at 6, InitServer and CloseServer take 7 and 8, so the first reserved slot is 9.
    HRESULT Reserved09() override { return unexpected(9); }
    HRESULT Reserved10() override { return unexpected(10); }
    HRESULT Reserved11() override { return unexpected(11); }
    HRESULT Reserved12() override { return unexpected(12); }
    HRESULT Reserved13() override { return unexpected(13); }
    HRESULT Reserved14() override { return unexpected(14); }
    HRESULT Reserved15() override { return unexpected(15); }
    HRESULT Reserved16() override { return unexpected(16); }
    HRESULT Reserved17() override { return unexpected(17); }
    HRESULT Reserved18() override { return unexpected(18); }
    HRESULT Reserved19() override { return unexpected(19); }
    HRESULT Reserved20() override { return unexpected(20); }
    HRESULT Reserved21() override { return unexpected(21); }
    HRESULT Reserved22() override { return unexpected(22); }
    // Positions 23 to 29. They differ just in the Method value, which is what scripts and call
    // counts are keyed by.
    HRESULT Lock(ULONG id) override { return command(Method::Lock, id); }
    HRESULT Unlock(ULONG id) override { return command(Method::Unlock, id); }
    HRESULT Shunt(ULONG id) override { return command(Method::Shunt, id); }
    HRESULT Unshunt(ULONG id) override { return command(Method::Unshunt, id); }
    HRESULT Pulse(ULONG id) override { return command(Method::Pulse, id); }
    HRESULT Energize(ULONG id) override { return command(Method::Energize, id); }
    HRESULT DeEnergize(ULONG id) override { return command(Method::DeEnergize, id); }
    // Position 30 cannot use command(), which has no room for the mode and the seconds.
    HRESULT PulseForSeconds(ULONG id, LONG mode, ULONG seconds) override;
    HRESULT Reserved31() override { return unexpected(31); }
    HRESULT Reserved32() override { return unexpected(32); }
    HRESULT Reserved33() override { return unexpected(33); }
    HRESULT Reserved34() override { return unexpected(34); }
    HRESULT GetStatus(ULONG id, ULONG type, ULONG* status) override;
    HRESULT ListConnectedDevices(VARIANT* devices) override;

    // IRunnableObject
    HRESULT GetRunningClass(LPCLSID lpClsid) override;
    HRESULT Run(LPBINDCTX pbc) override;
    // The object counts as running from its creation, so the two calls below have nothing to
    // change and simply succeed.
    BOOL IsRunning() override { return TRUE; }
    HRESULT LockRunning(BOOL, BOOL) override { return S_OK; }
    HRESULT SetContainedObject(BOOL) override { return S_OK; }

private:
    // Checks the thread, journals the call with its result and delivers the
    // queued events. `body` answers the result and appends out-values to the
    // journal text.
    template <class Body>
    HRESULT call(Method m, const std::string& args, Body&& body);
    HRESULT unexpected(int position);
    HRESULT command(Method m, ULONG id);
    void deliverEvents();
    void takeSink(IDispatch* sink);
    void releaseSink();

    // Null while no sink is held. A plain pointer releases nothing by itself, so its reference has
    // to be given back explicitly.
    IDispatch* d_sink = nullptr;
};

} // namespace NS_WPSIM
