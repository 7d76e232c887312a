#include "fakewinpak.h"

#include "plat_com_interfaces.h"
#include "plat_com_runtime.h"

#include <atomic>

namespace {

std::atomic<int> g_answer{FakeNullArray};
std::atomic<int> g_live{0};

} // namespace

// The server's method table, position by position. Declared at global scope
// under WinPak's own name, as the bridge declares it, so that the sanitizer's
// dynamic-type check of the bridge's calls finds the type it expects.
struct IMTSCBServer : IDispatch {
    virtual HRESULT InitServer(IDispatch*, LONG, BSTR, BSTR, LONG, VARIANT_BOOL* connected) = 0;  // 7
    virtual HRESULT CloseServer(IDispatch*, VARIANT_BOOL* success) = 0;                            // 8
    virtual HRESULT M09() = 0;
    virtual HRESULT M10() = 0;
    virtual HRESULT M11() = 0;
    virtual HRESULT M12() = 0;
    virtual HRESULT M13() = 0;
    virtual HRESULT M14() = 0;
    virtual HRESULT M15() = 0;
    virtual HRESULT M16() = 0;
    virtual HRESULT M17() = 0;
    virtual HRESULT M18() = 0;
    virtual HRESULT M19() = 0;
    virtual HRESULT M20() = 0;
    virtual HRESULT M21() = 0;
    virtual HRESULT M22() = 0;
    virtual HRESULT Command23(ULONG) = 0;
    virtual HRESULT Command24(ULONG) = 0;
    virtual HRESULT Command25(ULONG) = 0;
    virtual HRESULT Command26(ULONG) = 0;
    virtual HRESULT Command27(ULONG) = 0;
    virtual HRESULT Command28(ULONG) = 0;
    virtual HRESULT Command29(ULONG) = 0;
    virtual HRESULT Command30(ULONG, LONG, ULONG) = 0;
    virtual HRESULT M31() = 0;
    virtual HRESULT M32() = 0;
    virtual HRESULT M33() = 0;
    virtual HRESULT M34() = 0;
    virtual HRESULT GetStatus(ULONG, ULONG, ULONG* status) = 0;  // 35
    virtual HRESULT ListConnectedDevices(VARIANT* devices) = 0;  // 36
};

namespace {

const IID kServerIid = NS_PLAT::guidLiteral("{BF3EBC54-109D-4668-8834-C03B62DF7537}");

class FakeServer final : public IMTSCBServer {
public:
    FakeServer() { ++g_live; }
    ~FakeServer() { --g_live; }

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != kServerIid)
            return E_NOINTERFACE;
        *ppv = static_cast<IMTSCBServer*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++d_refs; }
    ULONG Release() override
    {
        const ULONG left = --d_refs;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (count)
            *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT InitServer(IDispatch*, LONG, BSTR, BSTR, LONG, VARIANT_BOOL* connected) override
    {
        *connected = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT CloseServer(IDispatch*, VARIANT_BOOL* success) override
    {
        *success = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT M09() override { return S_OK; }
    HRESULT M10() override { return S_OK; }
    HRESULT M11() override { return S_OK; }
    HRESULT M12() override { return S_OK; }
    HRESULT M13() override { return S_OK; }
    HRESULT M14() override { return S_OK; }
    HRESULT M15() override { return S_OK; }
    HRESULT M16() override { return S_OK; }
    HRESULT M17() override { return S_OK; }
    HRESULT M18() override { return S_OK; }
    HRESULT M19() override { return S_OK; }
    HRESULT M20() override { return S_OK; }
    HRESULT M21() override { return S_OK; }
    HRESULT M22() override { return S_OK; }
    HRESULT Command23(ULONG) override { return S_OK; }
    HRESULT Command24(ULONG) override { return S_OK; }
    HRESULT Command25(ULONG) override { return S_OK; }
    HRESULT Command26(ULONG) override { return S_OK; }
    HRESULT Command27(ULONG) override { return S_OK; }
    HRESULT Command28(ULONG) override { return S_OK; }
    HRESULT Command29(ULONG) override { return S_OK; }
    HRESULT Command30(ULONG, LONG, ULONG) override { return S_OK; }
    HRESULT M31() override { return S_OK; }
    HRESULT M32() override { return S_OK; }
    HRESULT M33() override { return S_OK; }
    HRESULT M34() override { return S_OK; }
    HRESULT GetStatus(ULONG, ULONG, ULONG* status) override
    {
        *status = 7;
        return S_OK;
    }
    HRESULT ListConnectedDevices(VARIANT* devices) override
    {
        VariantInit(devices);
        const ULONG nameOffset = 0;
        switch (g_answer.load()) {
        case FakeNullArray:
            devices->vt = VT_ARRAY | VT_RECORD;
            devices->parray = nullptr;
            return S_OK;
        case FakeTwoDims: {
            SAFEARRAY* a = SafeArrayCreateRecordVector(16, 0, 2, &nameOffset, 1);
            a->cDims = 2;
            devices->vt = VT_ARRAY | VT_RECORD;
            devices->parray = a;
            return S_OK;
        }
        case FakeIntArray:
            devices->vt = VT_ARRAY | VT_I4;
            devices->parray = SafeArrayCreateVector(VT_I4, 0, 4);
            return S_OK;
        case FakeRecordVt: {
            SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 4);
            a->cbElements = 16;
            a->rgsabound[0].cElements = 1;
            devices->vt = VT_ARRAY | VT_RECORD;
            devices->parray = a;
            return S_OK;
        }
        default:
            devices->vt = VT_BSTR;
            devices->bstrVal = SysAllocString(u"left behind");
            return E_FAIL;
        }
    }

private:
    ULONG d_refs = 0;
};

class FakeFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* server = new FakeServer();
        server->AddRef();
        const HRESULT hr = server->QueryInterface(iid, ppv);
        server->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

FakeFactory g_factory;

} // namespace

FAKEWINPAK_API void fakewinpak_setListAnswer(int answer)
{
    g_answer = answer;
}

FAKEWINPAK_API int fakewinpak_liveServers()
{
    return g_live.load();
}

FAKEWINPAK_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (clsid != kFakeWinPakClsid)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, ppv);
}

FAKEWINPAK_API HRESULT DllCanUnloadNow()
{
    return g_live.load() == 0 ? S_OK : S_FALSE;
}
