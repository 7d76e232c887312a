#include "wpvelcallback.h"

#include "latchkit_output.h"

namespace {

// The class's registration: its programmatic identifiers and its class key.
const char kClassScript[] = "HKCR\n"
                            "{\n"
                            "    WpVelCallback.1 = s 'WpVelCallback class'\n"
                            "    {\n"
                            "        CLSID = s '" LATCHKIT_CLSID_WPVELCALLBACK "'\n"
                            "    }\n"
                            "    WpVelCallback = s 'WpVelCallback class'\n"
                            "    {\n"
                            "        CurVer = s 'WpVelCallback.1'\n"
                            "    }\n"
                            "    NoRemove CLSID\n"
                            "    {\n"
                            "        ForceRemove " LATCHKIT_CLSID_WPVELCALLBACK " = s 'WpVelCallback class'\n"
                            "        {\n"
                            "            ProgID = s 'WpVelCallback.1'\n"
                            "            VersionIndependentProgID = s 'WpVelCallback'\n"
                            "            ForceRemove Programmable\n"
                            "            InprocServer32 = s '%MODULE%'\n"
                            "            {\n"
                            "                val ThreadingModel = s 'Apartment'\n"
                            "            }\n"
                            "            TypeLib = s '" LATCHKIT_LIBID "'\n"
                            "            Version = s '1.0'\n"
                            "        }\n"
                            "    }\n"
                            "}\n";

} // namespace

OBJECT_ENTRY_AUTO(CLSID_WpVelCallback, CWpVelCallback)

CWpVelCallback::CWpVelCallback()
{
    Latchkit::writeLine("CWpVelCallback");
}

CWpVelCallback::~CWpVelCallback()
{
    m_events.clear();
}

HRESULT CWpVelCallback::OnEventText(BSTR text)
{
    // The queue has no lock: only the apartment that created the sink may
    // touch it.
    if (!IsCreatorThread()) return RPC_E_WRONG_THREAD;
    m_events.emplace_back(static_cast<const OLECHAR*>(text));
    if (m_events.size() > kMaxEvents) m_events.pop_front();
    return S_OK;
}

HRESULT CWpVelCallback::OnServerError()
{
    if (!IsCreatorThread()) return RPC_E_WRONG_THREAD;
    Latchkit::writeLine("Server Error");
    return S_OK;
}

HRESULT CWpVelCallback::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IWpVelCallback ? S_OK : S_FALSE;
}

HRESULT CWpVelCallback::UpdateRegistry(bool doRegister)
{
    return _pAtlModule ? _pAtlModule->UpdateRegistryFromScript(kClassScript, doRegister) : E_UNEXPECTED;
}
