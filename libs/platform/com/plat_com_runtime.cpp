// The COM runtime: apartments, class identifiers, creation through the
// registry, BSTR, VARIANT and SAFEARRAY.

#include "plat_com_runtime.h"

#include "plat_com_registry.h"
#include "plat_com_text.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

// --- Apartments -------------------------------------------------------------
thread_local int t_initCount = 0;
// Meaningful only while t_initCount is above 0: the first CoInitializeEx on a thread overwrites
// it, and nested calls are compared with it.
thread_local DWORD t_initMode = COINIT_APARTMENTTHREADED;

// Atomic because strings can be allocated and freed on different threads. allocBytes raises it and
// SysFreeString lowers it; g_liveArrays pairs allocArray with SafeArrayDestroy in the same way.
std::atomic<long> g_liveStrings{0};
std::atomic<long> g_liveArrays{0};

size_t u16len(const char16_t* s)
{
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// --- Loaded in-process servers ----------------------------------------------
std::mutex g_libMutex;
// Maps a server path to its dlopen handle. The caller must hold g_libMutex for as long as it uses
// the map, as loadServer does.
std::map<std::string, void*>& loadedLibraries()
{
    static auto* libs = new std::map<std::string, void*>(); // lives as long as the process
    return *libs;
}

// Finds the entry point of the server at `path`, loading the library on first use. Handles stay in
// the map and are not closed here, so a function pointer handed out earlier remains usable. *fn is
// written only on success.
HRESULT loadServer(const std::string& path, PFN_DllGetClassObject* fn)
{
    std::lock_guard<std::mutex> lock(g_libMutex);
    auto& libs = loadedLibraries();
    void* handle = nullptr;
    auto it = libs.find(path);
    if (it != libs.end()) {
        handle = it->second;
    } else {
        // RTLD_NOW makes unresolved symbols fail here, where they can be reported, instead of at a
        // later call. RTLD_LOCAL keeps one server's symbols from satisfying references in
        // libraries loaded after it.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* err = dlerror();
            std::fprintf(stderr, "comrt: cannot load in-process server '%s': %s\n", path.c_str(),
                         err ? err : "unknown error");
            return CO_E_DLLNOTFOUND;
        }
        // The entry stays even when the symbol lookup below fails, so a retry repeats only the
        // dlsym step.
        libs.emplace(path, handle);
    }
    void* sym = dlsym(handle, "DllGetClassObject");
    if (sym == nullptr) {
        std::fprintf(stderr, "comrt: in-process server '%s' has no DllGetClassObject\n", path.c_str());
        return CO_E_ERRORINDLL;
    }
    *fn = reinterpret_cast<PFN_DllGetClassObject>(sym);
    return S_OK;
}

// --- SAFEARRAY helpers --------------------------------------------------------
ULONG elementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return 4;
    case VT_R8:
    case VT_I8:
    case VT_UI8: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    // Zero marks a type that cannot size its own elements; SafeArrayCreateVector turns it into a
    // null result. VT_RECORD ends here too, because its size comes from the caller of
    // SafeArrayCreateRecordVector.
    default: return 0;
    }
}

// Common part of both array constructors: builds a one-dimensional descriptor and its zeroed data,
// and counts it as live. The callers add the feature flags. Returns null, with nothing left
// allocated, on any failure.
SAFEARRAY* allocArray(VARTYPE vt, ULONG cb, LONG lbound, ULONG count)
{
    if (cb == 0) return nullptr;
    // Dividing instead of multiplying keeps the test itself from overflowing.
    if (count != 0 && cb > SIZE_MAX / count) return nullptr;
    auto* psa = new (std::nothrow) SAFEARRAY{};
    if (psa == nullptr) return nullptr;
    psa->cDims = 1;
    psa->cbElements = cb;
    psa->vt = vt;
    psa->rgsabound[0].cElements = count;
    psa->rgsabound[0].lLbound = lbound;
    // Zeroed elements are what lets SafeArrayDestroy run on slots nobody filled: they read as null
    // strings, null interfaces or VT_EMPTY. An empty array still gets room for one element, so a
    // null pvData here can only mean out of memory.
    psa->pvData = std::calloc(count == 0 ? 1 : count, cb);
    if (psa->pvData == nullptr) {
        delete psa;
        return nullptr;
    }
    ++g_liveArrays;
    return psa;
}

} // namespace

// --- Apartments -------------------------------------------------------------
HRESULT CoInitialize(void* pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(void*, DWORD dwCoInit)
{
    // Only the apartment bit is looked at; other flags in dwCoInit have no effect.
    DWORD mode = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (t_initCount > 0) {
        // The count is not raised here, so a caller that gets this error must not call
        // CoUninitialize for it.
        if (mode != t_initMode) return RPC_E_CHANGED_MODE;
        ++t_initCount;
        return S_FALSE;
    }
    t_initMode = mode;
    t_initCount = 1;
    return S_OK;
}

void CoUninitialize()
{
    // A surplus call is ignored, which keeps the count from going negative and making t_initCount
    // == 0 tests fail.
    if (t_initCount > 0) --t_initCount;
}

// --- Class identifiers ------------------------------------------------------
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
    GUID g;
    // Parsing into a local leaves *pclsid untouched when the text is malformed.
    if (!NS_PLAT::parseGuid(lpsz, u16len(lpsz), g)) return CO_E_CLASSSTRING;
    *pclsid = g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid)
{
    if (lpsz == nullptr || piid == nullptr) return E_INVALIDARG;
    GUID g;
    // Malformed text gives E_INVALIDARG here, where CLSIDFromString answers CO_E_CLASSSTRING.
    if (!NS_PLAT::parseGuid(lpsz, u16len(lpsz), g)) return E_INVALIDARG;
    *piid = g;
    return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID pclsid)
{
    if (lpszProgID == nullptr || pclsid == nullptr) return E_INVALIDARG;
    std::string progId = NS_PLAT::utf16zToUtf8(lpszProgID);
    // A programmatic identifier is one key name.
    if (progId.empty() || progId.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
    // Reads the default value of the CLSID subkey through the classes view, so a user's
    // registration wins over the machine's. A missing key and an unparsable value are both
    // reported as CO_E_CLASSSTRING.
    auto text = NS_PLAT::ComRegistry::classesValue(progId + "\\CLSID");
    GUID g;
    if (!text || !NS_PLAT::guidFromString(*text, g)) return CO_E_CLASSSTRING;
    *pclsid = g;
    return S_OK;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    // 39 is 32 hex digits, 4 hyphens, 2 braces and the NUL. A smaller buffer is left unwritten.
    if (lpsz == nullptr || cchMax < 39) return 0;
    std::string s = NS_PLAT::guidToString(rguid);
    // The GUID text is plain ASCII, so each byte widens directly to one UTF-16 unit.
    for (size_t i = 0; i < s.size(); ++i) lpsz[i] = static_cast<char16_t>(s[i]);
    lpsz[s.size()] = 0;
    return static_cast<int>(s.size() + 1);
}

// --- Object creation --------------------------------------------------------
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The count is per thread: initialising COM on one thread does not let another one create
    // objects.
    if (t_initCount == 0) return CO_E_NOTINITIALIZED;
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    auto path = NS_PLAT::ComRegistry::classesValue("CLSID\\" + NS_PLAT::guidToString(rclsid) + "\\InprocServer32");
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    PFN_DllGetClassObject fn = nullptr;
    HRESULT hr = loadServer(*path, &fn);
    if (FAILED(hr)) return hr;
    // loadServer has released g_libMutex by now, so the server's code may itself create objects
    // without deadlocking on it.
    return fn(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An outer object needs the inner object's own IUnknown to control its lifetime, so
    // aggregation is limited to that interface. Checked before any library is loaded.
    if (pUnkOuter != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Guards against a server that reports success without handing over a factory.
    if (factory == nullptr) return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory reference is dropped whether or not creation worked; the new object holds its
    // own.
    factory->Release();
    // Callers can rely on a null *ppv after failure, even if the factory wrote something there.
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

HRESULT OleRun(IUnknown* pUnknown)
{
    if (pUnknown == nullptr) return E_INVALIDARG;
    IRunnableObject* runnable = nullptr;
    // An object without IRunnableObject needs no starting, so a failed query counts as success.
    if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))) ||
        runnable == nullptr)
        return S_OK;
    HRESULT hr = runnable->Run(nullptr);
    runnable->Release();
    return hr;
}

// --- BSTR -------------------------------------------------------------------
namespace {
// Every BSTR in this runtime is made here. The block is a 4-byte length in bytes, the data, then 3
// zero bytes; the returned pointer addresses the data, not the start of the block. A null src
// gives zeroed data.
BSTR allocBytes(const void* src, size_t bytes)
{
    if (bytes > 0xFFFFFFF0u) return nullptr;
    // The third zero byte serves odd lengths. With 3 data bytes, the character at offset 2 takes
    // one zero byte, and the full 16-bit terminator follows at offsets 4 and 5.
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(char16_t) + 1));
    if (block == nullptr) return nullptr;
    uint32_t len = static_cast<uint32_t>(bytes);
    std::memcpy(block, &len, sizeof len);
    unsigned char* data = block + sizeof(uint32_t);
    if (src != nullptr)
        std::memcpy(data, src, bytes);
    else
        std::memset(data, 0, bytes);
    std::memset(data + bytes, 0, sizeof(char16_t) + 1);
    ++g_liveStrings;
    return reinterpret_cast<BSTR>(data);
}
} // namespace

BSTR SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr) return nullptr;
    return allocBytes(psz, u16len(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Keeps the doubled length within 32 bits: 0x7FFFFFF0 characters are 0xFFFFFFE0 bytes, just
    // under the limit in allocBytes.
    if (ui > 0x7FFFFFF0u) return nullptr;
    return allocBytes(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len)
{
    return allocBytes(psz, len);
}

int SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (pbstr == nullptr) return FALSE;
    // Copying before freeing lets psz point into the old string, and leaves *pbstr intact when
    // memory runs out. A null result is a failure only if psz was not null.
    BSTR fresh = SysAllocString(psz);
    if (fresh == nullptr && psz != nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString)
{
    if (bstrString == nullptr) return;
    --g_liveStrings;
    // Steps back over the length prefix to the address malloc returned, so only pointers from the
    // SysAlloc functions may be passed.
    std::free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(uint32_t));
}

UINT SysStringByteLen(BSTR bstr)
{
    if (bstr == nullptr) return 0;
    uint32_t len;
    std::memcpy(&len, reinterpret_cast<unsigned char*>(bstr) - sizeof(uint32_t), sizeof len);
    return len;
}

UINT SysStringLen(BSTR pbstr)
{
    // Rounds down: a string of 3 bytes has 1 character.
    return SysStringByteLen(pbstr) / sizeof(OLECHAR);
}

// --- VARIANT ----------------------------------------------------------------
void VariantInit(VARIANTARG* pvarg)
{
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg)
{
    if (pvarg == nullptr) return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    if (vt & VT_BYREF) {
        // Not owned.
    } else if (vt & VT_ARRAY) {
        // A locked array refuses to be destroyed; the VARIANT then keeps it and can be cleared
        // again later.
        HRESULT hr = SafeArrayDestroy(pvarg->parray);
        if (FAILED(hr)) return hr;
    } else {
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R8:
        case VT_ERROR:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT: break;
        case VT_BSTR: SysFreeString(pvarg->bstrVal); break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (pvarg->punkVal) pvarg->punkVal->Release();
            break;
        default: return DISP_E_BADVARTYPE;
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc)
{
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    // Without this test, clearing the destination would free the source before it is copied.
    if (pvargDest == pvargSrc) return S_OK;
    VARTYPE vt = pvargSrc->vt;
    if ((vt & VT_ARRAY) && !(vt & VT_BYREF)) return DISP_E_BADVARTYPE;
    // The destination must hold a valid VARIANT, because its old content is released first.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) return hr;
    *pvargDest = *pvargSrc;
    if (vt == VT_BSTR && pvargSrc->bstrVal != nullptr) {
        // Replaces the pointer from the bitwise copy with a separate string, since both VARIANTs
        // will free theirs. Copying by length keeps embedded NULs.
        pvargDest->bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
        if (pvargDest->bstrVal == nullptr) {
            VariantInit(pvargDest);
            return E_OUTOFMEMORY;
        }
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvargSrc->punkVal != nullptr) {
        // The copied pointer is a second owner, so it needs its own reference.
        pvargSrc->punkVal->AddRef();
    }
    return S_OK;
}

// --- SAFEARRAY --------------------------------------------------------------
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements)
{
    ULONG cb = elementSize(vt);
    if (cb == 0) return nullptr;
    SAFEARRAY* psa = allocArray(vt, cb, lLbound, cElements);
    if (psa == nullptr) return nullptr;
    if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
    if (vt == VT_UNKNOWN) psa->fFeatures |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) psa->fFeatures |= FADF_DISPATCH;
    if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
    return psa;
}

SAFEARRAY* SafeArrayCreateRecordVector(ULONG cbElement, LONG lLbound, ULONG cElements, const ULONG* bstrOffsets,
                                       ULONG cBstrOffsets)
{
    if (cBstrOffsets > PLAT_COM_MAX_RECORD_BSTRS || (cBstrOffsets > 0 && bstrOffsets == nullptr)) return nullptr;
    // Each string field must lie wholly inside the record. With 8-byte pointers and 16-byte
    // records, offset 8 fits, but 9 leaves only 7 bytes. Testing the offset first keeps the
    // unsigned subtraction from wrapping.
    for (ULONG i = 0; i < cBstrOffsets; ++i)
        if (bstrOffsets[i] > cbElement || cbElement - bstrOffsets[i] < sizeof(BSTR)) return nullptr;
    SAFEARRAY* psa = allocArray(VT_RECORD, cbElement, lLbound, cElements);
    if (psa == nullptr) return nullptr;
    psa->fFeatures |= FADF_RECORD;
    psa->cRecordBstrs = static_cast<USHORT>(cBstrOffsets);
    for (ULONG i = 0; i < cBstrOffsets; ++i) psa->recordBstrOffsets[i] = bstrOffsets[i];
    return psa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (psa == nullptr) return S_OK;
    // Tested before anything is released, so a refused call leaves the array whole.
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    auto* data = static_cast<unsigned char*>(psa->pvData);
    ULONG n = psa->rgsabound[0].cElements;
    for (ULONG i = 0; data != nullptr && i < n; ++i) {
        unsigned char* el = data + static_cast<size_t>(i) * psa->cbElements;
        switch (psa->vt) {
        case VT_BSTR: {
            BSTR s;
            std::memcpy(&s, el, sizeof s);
            SysFreeString(s);
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* u;
            std::memcpy(&u, el, sizeof u);
            if (u) u->Release();
            break;
        }
        case VT_VARIANT: VariantClear(reinterpret_cast<VARIANT*>(el)); break;
        case VT_RECORD:
            for (USHORT k = 0; k < psa->cRecordBstrs && k < PLAT_COM_MAX_RECORD_BSTRS; ++k) {
                BSTR s;
                // memcpy is used because a record's field offset need not be aligned for a
                // pointer.
                std::memcpy(&s, el + psa->recordBstrOffsets[k], sizeof s);
                SysFreeString(s);
            }
            break;
        default: break;
        }
    }
    std::free(psa->pvData);
    delete psa;
    --g_liveArrays;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData)
{
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    // Each successful access must be matched by SafeArrayUnaccessData; until the count is back at
    // 0, SafeArrayDestroy refuses the array.
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa)
{
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa)
{
    return psa ? psa->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* psa)
{
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound)
{
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    // Dimensions are numbered from 1, so 1 is the only valid value.
    if (nDim != 1 || psa->cDims != 1) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound)
{
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    // The bound below is inclusive: 5 elements from 1 end at 5, and an empty array from 0 gives
    // -1. The sum is done in 64 bits so that intermediate values cannot overflow.
    if (nDim != 1 || psa->cDims != 1) return DISP_E_BADINDEX;
    *plUbound = static_cast<LONG>(static_cast<int64_t>(psa->rgsabound[0].lLbound) +
                                  static_cast<int64_t>(psa->rgsabound[0].cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt)
{
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    *pvt = psa->vt;
    return S_OK;
}

// --- Diagnostics and GUID texts ---------------------------------------------
namespace NS_PLAT {

long comLiveStrings()
{
    return g_liveStrings.load();
}
long comLiveArrays()
{
    return g_liveArrays.load();
}
int comInitCount()
{
    return t_initCount;
}

void* comLibraryEntryPoint(const std::string& library, const char* name)
{
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    return dlsym(handle, name);
}

} // namespace NS_PLAT
