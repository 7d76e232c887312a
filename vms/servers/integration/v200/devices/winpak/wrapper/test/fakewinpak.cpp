/*
 * An in-process COM server that answers ListConnectedDevices with malformed or failing results, to
 * try out a client's checks. A test picks the answer with fakewinpak_setListAnswer, gets the
 * factory through DllGetClassObject and creates servers from it; the other server methods give
 * fixed answers. The chosen answer and the count of live servers are process-wide atomics, so a
 * test can also see whether its client released every server.
 */
#include "fakewinpak.h"

#include "accw_imtscbserver.h"
#include "plat_com_interfaces.h"
#include "plat_com_runtime.h"

#include <atomic>

namespace {

// Read at each ListConnectedDevices call, so a change also applies to servers that already exist.
std::atomic<int> g_answer{FakeNullArray};
// Kept by FakeServer's constructor and destructor; a count that stays above 0 shows a reference
// that was not released.
std::atomic<int> g_live{0};

constexpr IID kServerIid = ComInterfaceTraits<IMTSCBServer>::iid;

class FakeServer final : public IMTSCBServer {
public:
    FakeServer() { ++g_live; }
    ~FakeServer() { --g_live; }

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // The three interfaces form one line of inheritance, so the same pointer serves them all.
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != kServerIid) return E_NOINTERFACE;
        *ppv = static_cast<IMTSCBServer*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++d_refs; }
    ULONG Release() override
    {
        // The count is kept in a local, because the member is gone once the object has deleted
        // itself.
        const ULONG left = --d_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (count) *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    // Any user and password are accepted, and the sink is neither kept nor called.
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
    HRESULT Reserved09() override { return S_OK; }
    HRESULT Reserved10() override { return S_OK; }
    HRESULT Reserved11() override { return S_OK; }
    HRESULT Reserved12() override { return S_OK; }
    HRESULT Reserved13() override { return S_OK; }
    HRESULT Reserved14() override { return S_OK; }
    HRESULT Reserved15() override { return S_OK; }
    HRESULT Reserved16() override { return S_OK; }
    HRESULT Reserved17() override { return S_OK; }
    HRESULT Reserved18() override { return S_OK; }
    HRESULT Reserved19() override { return S_OK; }
    HRESULT Reserved20() override { return S_OK; }
    HRESULT Reserved21() override { return S_OK; }
    HRESULT Reserved22() override { return S_OK; }
    HRESULT Lock(ULONG) override { return S_OK; }
    HRESULT Unlock(ULONG) override { return S_OK; }
    HRESULT Shunt(ULONG) override { return S_OK; }
    HRESULT Unshunt(ULONG) override { return S_OK; }
    HRESULT Pulse(ULONG) override { return S_OK; }
    HRESULT Energize(ULONG) override { return S_OK; }
    HRESULT DeEnergize(ULONG) override { return S_OK; }
    HRESULT PulseForSeconds(ULONG, LONG, ULONG) override { return S_OK; }
    HRESULT Reserved31() override { return S_OK; }
    HRESULT Reserved32() override { return S_OK; }
    HRESULT Reserved33() override { return S_OK; }
    HRESULT Reserved34() override { return S_OK; }
    // A fixed 7 for any device can be told from the 0 that readDeviceArray stores when a status
    // call fails.
    HRESULT GetStatus(ULONG, ULONG, ULONG* status) override
    {
        *status = 7;
        return S_OK;
    }
    HRESULT ListConnectedDevices(VARIANT* devices) override
    {
        VariantInit(devices);
        // Each record's only BSTR is at byte 0.
        const ULONG nameOffset = 0;
        switch (g_answer.load()) {
        // The type is right and only the pointer is null, so a check of the type alone lets it
        // through.
        case FakeNullArray:
            devices->vt = VT_ARRAY | VT_RECORD;
            devices->parray = nullptr;
            return S_OK;
        case FakeTwoDims: {
            SAFEARRAY* a = SafeArrayCreateRecordVector(16, 0, 2, &nameOffset, 1);
            // Starts as an ordinary vector of two 16-byte records; only the dimension count in its
            // header is changed, so type and record size still look right.
            a->cDims = 2;
            devices->vt = VT_ARRAY | VT_RECORD;
            devices->parray = a;
            return S_OK;
        }
        // A well-formed array of numbers, which the VARIANT's type already gives away.
        case FakeIntArray:
            devices->vt = VT_ARRAY | VT_I4;
            devices->parray = SafeArrayCreateVector(VT_I4, 0, 4);
            return S_OK;
        // Four 4-byte numbers passed off as one 16-byte record: 4 * 4 = 1 * 16, so the data size
        // still fits. The VARIANT's type, the dimension and the record size all look right, and
        // the array's own element type is what betrays it.
        case FakeRecordVt: {
            SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 4);
            a->cbElements = 16;
            a->rgsabound[0].cElements = 1;
            devices->vt = VT_ARRAY | VT_RECORD;
            devices->parray = a;
            return S_OK;
        }
        // Any other answer fails but leaves a text in the VARIANT, so a client that skips
        // VariantClear after a failure leaks it.
        default:
            devices->vt = VT_BSTR;
            devices->bstrVal = SysAllocString(OLESTR("left behind"));
            return E_FAIL;
        }
    }

private:
    // Starts at 0, so whoever creates a server must take the first reference.
    ULONG d_refs = 0;
};

class FakeFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The factory is a static object that must not be deleted, so the counts are constants and
    // Release never reports 0.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* server = new FakeServer();
        // A reference held across QueryInterface. If that succeeds, the count goes 1, 2 and back
        // to 1, the caller's own; if it fails, the Release below brings it to 0 and deletes the
        // server.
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
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Only the fake's own class is served, so a client asking for another class id fails here.
    if (clsid != kFakeWinPakClsid) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, ppv);
}

FAKEWINPAK_API HRESULT DllCanUnloadNow()
{
    // Only live servers keep the library loaded; factory references and LockServer do not count.
    return g_live.load() == 0 ? S_OK : S_FALSE;
}
