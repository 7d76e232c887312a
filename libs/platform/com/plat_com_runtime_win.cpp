// The COM layer's additions to the system's runtime on Windows: arrays of
// plain records with a record description of the layer's own, and the
// diagnostics the tests read.

#include "plat_com_runtime.h"
#include "plat_com_text.h"

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Builds SAFEARRAYs of plain records on Windows and answers a few diagnostic questions about the
// COM layer. SafeArrayCreateRecordVector checks the record layout, wraps it in a PlainRecordInfo
// and hands that to the system's array, which relies on it to set up, copy and clear elements. The
// array's reference keeps the description alive. The description's constructor and destructor move
// this counter, which comLiveArrays reads.
std::atomic<long> g_liveRecordArrays{0};

// Describes records of a fixed size whose only owned fields are BSTRs at
// given offsets: enough for an array that stays inside one process. One
// description belongs to one array, so the descriptions alive count the
// arrays alive.
class PlainRecordInfo final : public IRecordInfo {
public:
    PlainRecordInfo(ULONG size, const ULONG* offsets, ULONG count) : d_size(size), d_count(count)
    {
        // The offsets are copied, so the caller's table need not outlive the call. The count is
        // not checked here; SafeArrayCreateRecordVector has already refused more than d_offsets
        // can hold.
        for (ULONG i = 0; i < count; ++i) d_offsets[i] = offsets[i];
        ++g_liveRecordArrays;
    }
    ~PlainRecordInfo() { --g_liveRecordArrays; }
    PlainRecordInfo(const PlainRecordInfo&) = delete;
    PlainRecordInfo& operator=(const PlainRecordInfo&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IRecordInfo) return E_NOINTERFACE;
        *ppv = static_cast<IRecordInfo*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++d_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Kept in a local because d_refs is gone once the object has deleted itself.
        const ULONG left = --d_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE RecordInit(PVOID pvNew) override
    {
        if (pvNew == nullptr) return E_INVALIDARG;
        // Zero bytes make each BSTR field null, which RecordClear and RecordCopy both accept.
        std::memset(pvNew, 0, d_size);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordClear(PVOID pvExisting) override
    {
        if (pvExisting == nullptr) return E_INVALIDARG;
        // Only the BSTR fields change; the other bytes keep their values. Nulling each pointer
        // after the free lets a record be cleared twice.
        for (ULONG i = 0; i < d_count; ++i) {
            BSTR* field = fieldAt(pvExisting, i);
            SysFreeString(*field);
            *field = nullptr;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordCopy(PVOID pvExisting, PVOID pvNew) override
    {
        if (pvExisting == nullptr || pvNew == nullptr) return E_INVALIDARG;
        // The byte copy leaves both records pointing at the same strings, so the loop then gives
        // the new record its own. Without it, clearing both records would free each string twice.
        // SysStringLen keeps NULs inside a string.
        std::memcpy(pvNew, pvExisting, d_size);
        for (ULONG i = 0; i < d_count; ++i) {
            BSTR* field = fieldAt(pvNew, i);
            if (*field != nullptr) *field = SysAllocStringLen(*field, SysStringLen(*field));
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetGuid(GUID* pguid) override
    {
        if (pguid == nullptr) return E_POINTER;
        *pguid = GUID_NULL;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetName(BSTR* pbstrName) override
    {
        if (pbstrName == nullptr) return E_POINTER;
        *pbstrName = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSize(ULONG* pcbSize) override
    {
        if (pcbSize == nullptr) return E_POINTER;
        *pcbSize = d_size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo** ppTypeInfo) override
    {
        if (ppTypeInfo == nullptr) return E_POINTER;
        *ppTypeInfo = nullptr;
        return E_NOTIMPL;
    }
    // Access by name fails throughout, as the description holds offsets but no field names.
    HRESULT STDMETHODCALLTYPE GetField(PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFieldNoCopy(PVOID, LPCOLESTR, VARIANT*, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutField(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG* pcNames, BSTR*) override
    {
        if (pcNames) *pcNames = 0;
        return E_NOTIMPL;
    }
    WINBOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* pRecordInfo) override
    {
        // Compares identity, not layout: two descriptions with equal sizes and offsets do not
        // match.
        return pRecordInfo == static_cast<IRecordInfo*>(this) ? TRUE : FALSE;
    }
    PVOID STDMETHODCALLTYPE RecordCreate() override
    {
        void* p = CoTaskMemAlloc(d_size);
        if (p) RecordInit(p);
        return p;
    }
    HRESULT STDMETHODCALLTYPE RecordCreateCopy(PVOID pvSource, PVOID* ppvDest) override
    {
        if (pvSource == nullptr || ppvDest == nullptr) return E_INVALIDARG;
        *ppvDest = CoTaskMemAlloc(d_size);
        if (*ppvDest == nullptr) return E_OUTOFMEMORY;
        return RecordCopy(pvSource, *ppvDest);
    }
    HRESULT STDMETHODCALLTYPE RecordDestroy(PVOID pvRecord) override
    {
        if (pvRecord == nullptr) return S_OK;
        // The strings must go first, since their pointers lie in the block freed next. That block
        // has to come from CoTaskMemAlloc, as in RecordCreate and RecordCreateCopy.
        RecordClear(pvRecord);
        CoTaskMemFree(pvRecord);
        return S_OK;
    }

private:
    BSTR* fieldAt(PVOID record, ULONG i) const
    {
        return reinterpret_cast<BSTR*>(static_cast<BYTE*>(record) + d_offsets[i]);
    }

    ULONG d_refs = 1;
    ULONG d_size;
    ULONG d_count;
    ULONG d_offsets[PLAT_COM_MAX_RECORD_BSTRS] = {};
};

} // namespace

SAFEARRAY* SafeArrayCreateRecordVector(ULONG cbElement, LONG lLbound, ULONG cElements, const ULONG* bstrOffsets,
                                       ULONG cBstrOffsets)
{
    if (cbElement == 0 || cBstrOffsets > PLAT_COM_MAX_RECORD_BSTRS || (cBstrOffsets > 0 && bstrOffsets == nullptr))
        return nullptr;
    // Each BSTR must lie wholly inside the record. With 24-byte records and 8-byte pointers,
    // offset 16 passes (24 - 16 = 8) and 17 is refused. Testing the offset against cbElement first
    // keeps the unsigned subtraction from wrapping.
    for (ULONG i = 0; i < cBstrOffsets; ++i)
        if (bstrOffsets[i] > cbElement || cbElement - bstrOffsets[i] < sizeof(BSTR)) return nullptr;
    auto* info = new (std::nothrow) PlainRecordInfo(cbElement, bstrOffsets, cBstrOffsets);
    if (info == nullptr) return nullptr;
    // The array takes its own reference on the description.
    SAFEARRAY* array = SafeArrayCreateVectorEx(VT_RECORD, lLbound, cElements, static_cast<IRecordInfo*>(info));
    // Drops the creator's reference, the 1 that d_refs starts with. If the array was not created,
    // this deletes the description and the live count falls back.
    info->Release();
    return array;
}

namespace NS_PLAT {

long comLiveStrings()
{
    return 0;
}

long comLiveArrays()
{
    // Counts only arrays made by SafeArrayCreateRecordVector. An extra reference held on a
    // description keeps its array counted.
    return g_liveRecordArrays.load();
}

void* comLibraryEntryPoint(const std::string& library, const char* name)
{
    const std::u16string path = utf8ToUtf16(library);
    // The module is not released here, so the address returned stays valid. Null means that either
    // the library or the name was not found.
    HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t*>(path.c_str()));
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

int comInitCount()
{
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    // A thread that only shares another thread's multithreaded apartment
    // has not initialised COM itself.
    if (CoGetApartmentType(&type, &qualifier) != S_OK) return 0;
    // The answer concerns the calling thread and is only 0 or 1, however often that thread has
    // initialised COM.
    return qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA ? 0 : 1;
}

} // namespace NS_PLAT
