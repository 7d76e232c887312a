#include "wpvelcallback.h"

#include "latchkit_output.h"

// Lists the class for creation by CLSID; startLogin bypasses this and uses CComObject's
// CreateInstance.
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
    // S_FALSE is also a success code, so callers must compare with S_OK.
    return riid == IID_IWpVelCallback ? S_OK : S_FALSE;
}

// The class's registration: its programmatic identifiers and its class key
// (wpvelcallback.rgs).
HRESULT CWpVelCallback::UpdateRegistry(bool doRegister)
{
    return _pAtlModule ? _pAtlModule->UpdateRegistryFromResource(LATCHKIT_IDR_WPVELCALLBACK, doRegister) : E_UNEXPECTED;
}
