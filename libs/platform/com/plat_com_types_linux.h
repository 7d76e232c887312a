#pragma once
// Basic types of the COM layer on Linux (through plat_com_types.h): result
// codes, GUIDs, strings, VARIANT, one-dimensional SAFEARRAY and DISPPARAMS.
//
// The names are the ones COM code is written against, so that code that
// drives a COM server reads the same here as anywhere else. The binary
// layout is this layer's own: every module of a process uses this layer's
// one shared library (libcomrt.so) and its headers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

// Symbols exported by libcomrt.so.
#define PLAT_COM_API __attribute__((visibility("default")))
// Use on entry points that a module exports (DllGetClassObject, ...).
#define PLAT_COM_EXPORT extern "C" __attribute__((visibility("default")))
// A class that stays inside the module that builds it, and one whose type
// (an exception's) must be one across modules.
#define PLAT_COM_MODULE_LOCAL __attribute__((visibility("hidden")))
#define PLAT_COM_SHARED_TYPE __attribute__((visibility("default")))
// Around the class library, which each module compiles as its own.
#define PLAT_COM_MODULE_LOCAL_BEGIN _Pragma("GCC visibility push(hidden)")
#define PLAT_COM_MODULE_LOCAL_END _Pragma("GCC visibility pop")

// Calling-convention markers: nothing on this platform.
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDMETHOD(name) virtual HRESULT name
#define STDMETHOD_(type, name) virtual type name
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type

// ---------------------------------------------------------------------------
// Integer types
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using INT = int32_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int32_t;
using LCID = uint32_t;
using DISPID = int32_t;
using MEMBERID = DISPID;
using HRESULT = int32_t;
using SCODE = int32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// UTF-16 code units. Strings that cross a COM interface are UTF-16.
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
#define OLESTR(text) u##text
using LPSTR = char*;
using LPCSTR = const char*;
using LPCWCH = const WCHAR*;
using LPCCH = const char*;
using LPBOOL = BOOL*;

// ---------------------------------------------------------------------------
// Result codes

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

constexpr HRESULT plat_com_hr(uint32_t v)
{
    return static_cast<HRESULT>(v);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = plat_com_hr(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = plat_com_hr(0x80004002u);
inline constexpr HRESULT E_POINTER = plat_com_hr(0x80004003u);
inline constexpr HRESULT E_ABORT = plat_com_hr(0x80004004u);
inline constexpr HRESULT E_FAIL = plat_com_hr(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = plat_com_hr(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = plat_com_hr(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = plat_com_hr(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = plat_com_hr(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = plat_com_hr(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = plat_com_hr(0x80040111u);
inline constexpr HRESULT REGDB_E_READREGDB = plat_com_hr(0x80040150u);
inline constexpr HRESULT REGDB_E_WRITEREGDB = plat_com_hr(0x80040151u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = plat_com_hr(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = plat_com_hr(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = plat_com_hr(0x800401F3u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = plat_com_hr(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = plat_com_hr(0x800401F9u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = plat_com_hr(0x80010106u);
inline constexpr HRESULT RPC_E_WRONG_THREAD = plat_com_hr(0x8001010Eu);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = plat_com_hr(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = plat_com_hr(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = plat_com_hr(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = plat_com_hr(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = plat_com_hr(0x80020006u);
inline constexpr HRESULT DISP_E_BADVARTYPE = plat_com_hr(0x80020008u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = plat_com_hr(0x8002000Eu);
inline constexpr HRESULT DISP_E_BADINDEX = plat_com_hr(0x8002000Bu);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = plat_com_hr(0x8002000Du);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = plat_com_hr(0x8002802Bu);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = plat_com_hr(0x8002801Du);
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = plat_com_hr(0x8002801Cu);
inline constexpr HRESULT SELFREG_E_TYPELIB = plat_com_hr(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = plat_com_hr(0x80040201u);

// ---------------------------------------------------------------------------
// GUID: 16 bytes; the first three fields are stored little-endian, so the
// bytes in memory are the "bytes_le" form of the text.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b)
    {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
    friend constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;
using LPGUID = GUID*;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b)
{
    return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b)
{
    return a == b;
}
#define InlineIsEqualGUID IsEqualGUID

// ---------------------------------------------------------------------------
// BSTR: a UTF-16 string allocated by this layer, preceded by its length in
// bytes (32-bit) and followed by a NUL code unit. A null BSTR is an empty
// string. Allocate with SysAllocString*, free with SysFreeString.
using BSTR = OLECHAR*;

// ---------------------------------------------------------------------------
// VARIANT_BOOL: -1 is true, 0 is false.
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---------------------------------------------------------------------------
// VARIANT: the subset of types this layer supports.
using VARTYPE = uint16_t;
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0fff,
};

struct IUnknown;
struct IDispatch;
struct tagSAFEARRAY;
using SAFEARRAY = tagSAFEARRAY;
using LPSAFEARRAY = SAFEARRAY*;

struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        SHORT iVal;
        USHORT uiVal;
        BYTE bVal;
        char cVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        LONG* plVal;
        BSTR* pbstrVal;
        VARIANT_BOOL* pboolVal;
        tagVARIANT* pvarVal;
        void* byref;
    };
};
using VARIANT = tagVARIANT;
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
static_assert(sizeof(VARIANT) == 16);

#define V_VT(v) ((v)->vt)
#define V_ARRAY(v) ((v)->parray)
#define V_BSTR(v) ((v)->bstrVal)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)

// ---------------------------------------------------------------------------
// SAFEARRAY: one dimension. Arrays of records (VT_RECORD) carry the byte
// offsets of the BSTR fields of each record, so that destroying the array
// frees the strings the records hold.
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

enum : USHORT {
    FADF_AUTO = 0x0001,
    FADF_STATIC = 0x0002,
    FADF_FIXEDSIZE = 0x0010,
    FADF_RECORD = 0x0020,
    FADF_BSTR = 0x0100,
    FADF_UNKNOWN = 0x0200,
    FADF_DISPATCH = 0x0400,
    FADF_VARIANT = 0x0800,
};

inline constexpr ULONG PLAT_COM_MAX_RECORD_BSTRS = 8;

struct tagSAFEARRAY {
    USHORT cDims;        // always 1 for arrays this layer creates
    USHORT fFeatures;    // FADF_*
    ULONG cbElements;    // size of one element in bytes
    ULONG cLocks;        // SafeArrayAccessData nesting
    VARTYPE vt;          // element type (VT_RECORD for records)
    USHORT cRecordBstrs; // records: number of BSTR fields
    void* pvData;
    ULONG recordBstrOffsets[PLAT_COM_MAX_RECORD_BSTRS]; // records: their offsets
    SAFEARRAYBOUND rgsabound[1];
};

// ---------------------------------------------------------------------------
// Automation call arguments. As with COM, rgvarg holds the arguments in
// reverse order (the last argument first); named arguments come first in
// rgvarg and their positions are in rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

enum : WORD {
    DISPATCH_METHOD = 0x1,
    DISPATCH_PROPERTYGET = 0x2,
    DISPATCH_PROPERTYPUT = 0x4,
    DISPATCH_PROPERTYPUTREF = 0x8,
};

// ---------------------------------------------------------------------------
// Class contexts for CoCreateInstance.
enum : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

// CoInitializeEx flags.
enum : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
};

// Locales.
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_NEUTRAL = 0;

// Code pages for the text conversions (plat_com_text.h). On this platform
// the ANSI code pages are UTF-8.
enum : UINT {
    CP_ACP = 0,
    CP_OEMCP = 1,
    CP_THREAD_ACP = 3,
    CP_UTF8 = 65001,
};
