#pragma once
// The event sink that WinPak calls: the COM class WpVelCallback. It keeps
// the texts of WinPak's events (the newest 1000) until the wrapper collects
// them, and reports WinPak's server errors.

#include "accw_imtscbserver.h"
#include "latchkitlib.h"

#include "latchkit_classlib.h"
#include "plat_com_interfaces.h"
#include "plat_com_ptr_inline.h"

#include <cstddef>
#include <list>

// Internal to the module that builds it, like the class library under it.
class PLAT_COM_MODULE_LOCAL CWpVelCallback
    : public IDispatchImpl<IWpVelCallback, &IID_IWpVelCallback, &LIBID_LatchkitLib, 1, 0>,
      public ISupportErrorInfo,
      public IDispEventImpl<1, CWpVelCallback, &DIID_IWPAVCallBack, &LIBID_Accw, 1, 0>,
      public CComObjectRootEx<CComSingleThreadModel>,
      public CComCoClass<CWpVelCallback, &CLSID_WpVelCallback> {
public:
    // The most texts kept; a newer text pushes out the oldest.
    static constexpr std::size_t kMaxEvents = 1000;

    CWpVelCallback();
    ~CWpVelCallback();
    CWpVelCallback(const CWpVelCallback&) = delete;
    CWpVelCallback& operator=(const CWpVelCallback&) = delete;

    // WinPak calls these two through the sink's primary method table, right
    // after IDispatch's seven methods: keep them the first virtual methods
    // this class declares, in this order.
    // One event text (up to its first NUL; null reads as empty).
    virtual HRESULT OnEventText(BSTR text);
    // WinPak reports a server error.
    virtual HRESULT OnServerError();

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    static HRESULT UpdateRegistry(bool doRegister);

    BEGIN_COM_MAP(CWpVelCallback)
    COM_INTERFACE_ENTRY(IWpVelCallback)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY_IID(DIID_IWPAVCallBack, IWpVelCallback)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    BEGIN_SINK_MAP(CWpVelCallback)
    SINK_ENTRY_EX(1, DIID_IWPAVCallBack, 1, OnEventText)
    SINK_ENTRY_EX(1, DIID_IWPAVCallBack, 2, OnServerError)
    END_SINK_MAP()

    // The queued texts, oldest at the front, newest at the back. Touched
    // only on the thread of the login's apartment.
    std::list<CStringW> m_events;
};
