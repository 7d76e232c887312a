// The simulator's module: its class, its type library and the entry points
// of an in-process server.

#include "wpsim_accw.h"
#include "wpsim_server.h"

#include "plat_com_classlib_inline.h"

namespace NS_WPSIM {
namespace {

class WpSimModule : public CAtlDllModuleT<WpSimModule> {
public:
    static const NS_PLAT::TypeLibDesc* GetTypeLibDesc()
    {
        // Built once, on the first call, and kept from then on, so the returned pointer stays
        // valid for as long as the module is loaded.
        static const NS_PLAT::TypeLibDesc desc{
            LIBID_Accw, "Accw", 1, 0, 0, {{IID_IMTSCBServer, "IMTSCBServer"}, {DIID_IWPAVCallBack, "IWPAVCallBack"}}};
        return &desc;
    }
};

// The one module object; each entry point below is a plain forward to it.
WpSimModule g_module;

} // namespace
} // namespace NS_WPSIM

// Enters the class in ATL's object map under kClsid, where class lookup and registration find it;
// nothing in WpSimModule names it.
OBJECT_ENTRY_AUTO(NS_WPSIM::kClsid, NS_WPSIM::WpSimServer)

PLAT_COM_EXPORT HRESULT DllCanUnloadNow()
{
    return NS_WPSIM::g_module.DllCanUnloadNow();
}

PLAT_COM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return NS_WPSIM::g_module.DllGetClassObject(rclsid, riid, ppv);
}

PLAT_COM_EXPORT HRESULT DllRegisterServer()
{
    return NS_WPSIM::g_module.DllRegisterServer();
}

PLAT_COM_EXPORT HRESULT DllUnregisterServer()
{
    return NS_WPSIM::g_module.DllUnregisterServer();
}

PLAT_COM_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
{
    return NS_WPSIM::g_module.DllInstall(bInstall, pszCmdLine);
}
