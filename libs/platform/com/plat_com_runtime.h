#pragma once
// The COM runtime calls: apartments, class identifiers, object creation,
// strings, VARIANTs and SAFEARRAYs. On Windows they are the system's own
// (ole32, oleaut32); this header adds the entry-point signatures of
// in-process servers, the record arrays of SafeArrayCreateRecordVector and
// the diagnostics for tests. On Linux all of it lives in libcomrt.so, so that
// the per-thread initialisation count, the string allocator and the registry
// are one per process.
//
// Apartments: CoInitialize makes the calling thread a single-threaded
// apartment; it answers S_OK the first time and S_FALSE for each nested call
// on the same thread; every successful call needs its CoUninitialize.
// Objects are created on, and belong to, the creating thread.

#include "plat_com_interfaces.h"
#include "plat_com_types.h"

#include <string>

#if !defined(_WIN32)
// --- Apartments -------------------------------------------------------------
PLAT_COM_API HRESULT CoInitialize(void* pvReserved);
PLAT_COM_API HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
PLAT_COM_API void CoUninitialize();

// --- Class identifiers ------------------------------------------------------
// "{...}" text to a GUID; CO_E_CLASSSTRING for malformed text.
PLAT_COM_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
PLAT_COM_API HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid);
// Programmatic identifier to class identifier through the registry
// (key "<progid>\CLSID"); CO_E_CLASSSTRING when it is not registered.
PLAT_COM_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID pclsid);
// Writes "{XXXXXXXX-...}" and a NUL; answers the characters written with
// the NUL (39), or 0 when cchMax is below 39.
PLAT_COM_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

// --- Object creation --------------------------------------------------------
// Looks up "CLSID\{clsid}\InprocServer32" in the registry, loads that shared
// library (once per process), asks its DllGetClassObject for the class
// factory and creates the object. Needs CoInitialize on the calling thread
// (CO_E_NOTINITIALIZED otherwise); REGDB_E_CLASSNOTREG when the class has no
// in-process server; CO_E_DLLNOTFOUND / CO_E_ERRORINDLL when the library
// cannot be loaded or lacks the entry point.
PLAT_COM_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
PLAT_COM_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                      void** ppv);
// Starts an object: IRunnableObject::Run when the object offers it, else S_OK.
PLAT_COM_API HRESULT OleRun(IUnknown* pUnknown);

#endif

// Entry-point signatures of in-process servers.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();
using PFN_DllInstall = HRESULT (*)(BOOL, LPCWSTR);

#if !defined(_WIN32)
// --- BSTR -------------------------------------------------------------------
// A null source gives an empty, non-null string for SysAllocString and
// SysAllocStringLen (with len characters left as zero).
PLAT_COM_API BSTR SysAllocString(const OLECHAR* psz);
PLAT_COM_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// ui bytes; the string holds ui/2 characters (an odd byte is kept).
PLAT_COM_API BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
PLAT_COM_API int SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
PLAT_COM_API void SysFreeString(BSTR bstrString);
// Characters (0 for a null BSTR); may include embedded NULs.
PLAT_COM_API UINT SysStringLen(BSTR pbstr);
PLAT_COM_API UINT SysStringByteLen(BSTR bstr);

// --- VARIANT ----------------------------------------------------------------
PLAT_COM_API void VariantInit(VARIANTARG* pvarg);
// Frees what the VARIANT owns (BSTR, array, interface reference) and sets it
// to VT_EMPTY. DISP_E_BADVARTYPE for a type outside the subset (the VARIANT
// is then left unchanged).
PLAT_COM_API HRESULT VariantClear(VARIANTARG* pvarg);
PLAT_COM_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

// --- SAFEARRAY (one dimension) ----------------------------------------------
// Elements of VT_I4, VT_UI4, VT_I2, VT_UI1, VT_BOOL, VT_R8, VT_BSTR,
// VT_VARIANT, VT_UNKNOWN or VT_DISPATCH, zeroed.
PLAT_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
#endif
// Records of cbElement bytes, zeroed. bstrOffsets names the byte offsets of
// the BSTR fields of one record (at most PLAT_COM_MAX_RECORD_BSTRS); those
// strings are freed with the array. Null when an offset does not fit. On
// Windows the array is a VT_RECORD array of oleaut32 whose record
// description is the layer's own (size and BSTR fields only), for use inside
// one process.
PLAT_COM_API SAFEARRAY* SafeArrayCreateRecordVector(ULONG cbElement, LONG lLbound, ULONG cElements,
                                                    const ULONG* bstrOffsets, ULONG cBstrOffsets);
#if !defined(_WIN32)
// Frees the elements' strings/references and the array. DISP_E_ARRAYISLOCKED
// while its data is accessed.
PLAT_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
PLAT_COM_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
PLAT_COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
PLAT_COM_API UINT SafeArrayGetDim(SAFEARRAY* psa);
PLAT_COM_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
PLAT_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
PLAT_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
PLAT_COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
#endif

// --- Diagnostics for tests --------------------------------------------------
namespace NS_PLAT {
// BSTRs allocated and not yet freed in this process (Windows: oleaut32
// keeps no count; always 0).
PLAT_COM_API long comLiveStrings();
// SAFEARRAYs created and not yet destroyed in this process (Windows: the
// record arrays of SafeArrayCreateRecordVector only).
PLAT_COM_API long comLiveArrays();
// An exported function of a shared library (loaded into the process, once,
// if it is not yet): what a test or a tool calls the entry points of an
// in-process server through. Null when the library or the name is missing.
PLAT_COM_API void* comLibraryEntryPoint(const std::string& library, const char* name);
// The calling thread's CoInitialize count (0 without COM; Windows: 1 in an
// apartment of the thread, 0 without one, since ole32 does not tell the
// count).
PLAT_COM_API int comInitCount();
// guidToString and guidFromString: beside the GUID parser (plat_com_types.h).
} // namespace NS_PLAT
