// The in-process server: the module of libLatchkit.so and its entry points.

#include "latchkitlib.h"
#include "wpvelcallback.h"

#include "latchkit_classlib.h"
#include "latchkit_registryscripts.h"
#include "plat_com_registry.h"

namespace {

class CLatchkitModule : public CAtlDllModuleT<CLatchkitModule> {
public:
    // The class table must outlive the module, whose destructor releases the
    // class factories kept in it: building the table inside the module's
    // constructor makes it be destroyed after the module, whatever order the
    // source files are initialised in.
    CLatchkitModule()
    {
        (void)_AtlObjectMap();
        m_registryScripts = &latchkit_registryscripts;
    }

    // The module itself writes no keys (latchkit_module.rgs); the class does.
    static UINT GetModuleScriptResource() { return LATCHKIT_IDR_MODULE; }
    static const char* GetAppId() { return LATCHKIT_LIBID; }
    static const NS_PLAT::TypeLibDesc* GetTypeLibDesc() { return &Latchkit::typeLibrary(); }
};

CLatchkitModule _AtlModule;

} // namespace

namespace Latchkit {

const NS_PLAT::TypeLibDesc& typeLibrary()
{
    static const NS_PLAT::TypeLibDesc desc{
        LIBID_LatchkitLib, "LatchkitLib", 1, 0, 0x409, {{IID_IWpVelCallback, "IWpVelCallback"}}};
    return desc;
}

} // namespace Latchkit

PLAT_COM_EXPORT HRESULT DllCanUnloadNow()
{
    return _AtlModule.DllCanUnloadNow();
}

PLAT_COM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

PLAT_COM_EXPORT HRESULT DllRegisterServer()
{
    return _AtlModule.DllRegisterServer();
}

PLAT_COM_EXPORT HRESULT DllUnregisterServer()
{
    return _AtlModule.DllUnregisterServer();
}

PLAT_COM_EXPORT HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
{
    return _AtlModule.DllInstall(bInstall, pszCmdLine);
}
