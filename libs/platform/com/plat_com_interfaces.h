#pragma once
// The standard COM interfaces as abstract classes: on Windows the system's
// own, on Linux this layer's stand-ins.
//
// An interface is a table of methods at fixed positions. The classes below
// declare only pure virtual methods, in the standard order, and no virtual
// destructor: a destructor would take table slots and shift every method
// after it. Position 0 is the first method of IUnknown.

#include "plat_com_types.h"

// Interface identifiers of interface types, for QueryInterface helpers and
// the class-library stand-ins:
//   PLAT_COM_INTERFACE_ID(IFoo, "{...}")       (at global namespace scope)
//   ComInterfaceTraits<IFoo>::iid, or plat_uuidof<IFoo>()
template <class I>
struct ComInterfaceTraits;

#define PLAT_COM_INTERFACE_ID(Interface, text)                                                                         \
    template <>                                                                                                        \
    struct ComInterfaceTraits<Interface> {                                                                             \
        static constexpr IID iid = NS_PLAT::guidLiteral(text);                                                         \
    }

template <class I>
constexpr const IID& plat_uuidof()
{
    return ComInterfaceTraits<I>::iid;
}

#if defined(_WIN32)

#include <objidl.h>
#include <ocidl.h>

PLAT_COM_INTERFACE_ID(IUnknown, "{00000000-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(IDispatch, "{00020400-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(ITypeInfo, "{00020401-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(IClassFactory, "{00000001-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(IRunnableObject, "{00000126-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(ISupportErrorInfo, "{DF0B3D60-548F-101B-8E65-08002B2BD119}");
PLAT_COM_INTERFACE_ID(IBindCtx, "{0000000E-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(IRecordInfo, "{0000002F-0000-0000-C000-000000000046}");

#else

struct ITypeInfo;
struct IBindCtx;
using LPBINDCTX = IBindCtx*;

// Positions 0-2.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

    // Typed QueryInterface.
    template <class Q>
    HRESULT QueryInterface(Q** pp)
    {
        return QueryInterface(plat_uuidof<Q>(), reinterpret_cast<void**>(pp));
    }
};
using LPUNKNOWN = IUnknown*;

// Positions 3-6.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};
using LPDISPATCH = IDispatch*;

// Type information. This layer has no type libraries in files: the interface
// exists so that IDispatch::GetTypeInfo has its signature; nothing hands one out.
struct ITypeInfo : IUnknown {};

struct IBindCtx : IUnknown {};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};

struct IRunnableObject : IUnknown {
    virtual HRESULT GetRunningClass(LPCLSID lpClsid) = 0;
    virtual HRESULT Run(LPBINDCTX pbc) = 0;
    virtual BOOL IsRunning() = 0;
    virtual HRESULT LockRunning(BOOL fLock, BOOL fLastUnlockCloses) = 0;
    virtual HRESULT SetContainedObject(BOOL fContained) = 0;
};

struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

PLAT_COM_INTERFACE_ID(IUnknown, "{00000000-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(IDispatch, "{00020400-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(ITypeInfo, "{00020401-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(IClassFactory, "{00000001-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(IRunnableObject, "{00000126-0000-0000-C000-000000000046}");
PLAT_COM_INTERFACE_ID(ISupportErrorInfo, "{DF0B3D60-548F-101B-8E65-08002B2BD119}");
PLAT_COM_INTERFACE_ID(IBindCtx, "{0000000E-0000-0000-C000-000000000046}");

inline constexpr IID IID_IUnknown = ComInterfaceTraits<IUnknown>::iid;
inline constexpr IID IID_IDispatch = ComInterfaceTraits<IDispatch>::iid;
inline constexpr IID IID_ITypeInfo = ComInterfaceTraits<ITypeInfo>::iid;
inline constexpr IID IID_IClassFactory = ComInterfaceTraits<IClassFactory>::iid;
inline constexpr IID IID_IRunnableObject = ComInterfaceTraits<IRunnableObject>::iid;
inline constexpr IID IID_ISupportErrorInfo = ComInterfaceTraits<ISupportErrorInfo>::iid;
inline constexpr IID IID_NULL = GUID_NULL;

// The standard proxy of automation (dual) interfaces, named in interface
// registration keys.
inline constexpr CLSID CLSID_PSOAInterface = NS_PLAT::guidLiteral("{00020424-0000-0000-C000-000000000046}");

#endif
