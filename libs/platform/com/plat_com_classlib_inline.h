#pragma once
// The class library for writing COM objects and in-process servers:
// - CComObjectRootEx<ThreadModel>: reference count (starts at 0), creating
//   thread, FinalConstruct/FinalRelease hooks;
// - BEGIN_COM_MAP / COM_INTERFACE_ENTRY... / END_COM_MAP: QueryInterface;
// - CComObject<T> (counts as a lock on the module while it exists),
//   CComObjectNoLock<T>, CComAggObject<T> (aggregated), CComCreator...;
// - CComCoClass<T, &CLSID>, CComClassFactory, DECLARE_REGISTRY_SCRIPT;
// - IDispatchImpl (an automation interface without members), the event
//   sink part IDispEventImpl with BEGIN_SINK_MAP / SINK_ENTRY_EX;
// - CAtlDllModuleT<T>: the module of one shared library: lock count, class
//   factory table (OBJECT_ENTRY_AUTO), the five entry points' bodies,
//   registration with key tables (%MODULE%), type-library registration keys
//   and per-user registration.
//
// Everything here is compiled into the module that uses it and is kept
// private to that module (hidden visibility): each shared library has its
// own module object, lock count and class table, even when several such
// libraries are loaded into one process.

#include "plat_com_interfaces.h"
#include "plat_com_module_inline.h"
#include "plat_com_ptr_inline.h"
#include "plat_com_registry.h"
#include "plat_com_runtime.h"
#include "plat_com_text.h"
#include "plat_com_types.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

PLAT_COM_MODULE_LOCAL_BEGIN

// ---------------------------------------------------------------------------
// Threading models of reference counts.
class CComSingleThreadModel {
public:
    static ULONG Increment(LONG* p) noexcept { return static_cast<ULONG>(++*p); }
    static ULONG Decrement(LONG* p) noexcept { return static_cast<ULONG>(--*p); }
};
class CComMultiThreadModel {
public:
    static ULONG Increment(LONG* p) noexcept { return static_cast<ULONG>(__atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL)); }
    static ULONG Decrement(LONG* p) noexcept { return static_cast<ULONG>(__atomic_sub_fetch(p, 1, __ATOMIC_ACQ_REL)); }
};

class CComCriticalSection {
public:
    void Lock() { d_mutex.lock(); }
    void Unlock() { d_mutex.unlock(); }

private:
    std::recursive_mutex d_mutex;
};

namespace plat_com_detail {

struct ComMapEntry {
    const IID* piid;           // null ends the map
    void* (*cast)(void* self); // object pointer -> interface pointer
};

} // namespace plat_com_detail

// ---------------------------------------------------------------------------
// The module of one shared library (defined in the library, e.g.
//   class CMyModule : public CAtlDllModuleT<CMyModule> { ... };
//   CMyModule _AtlModule;
// ). Objects reach it through _pAtlModule.
class CAtlModule {
public:
    CAtlModule() noexcept;
    ~CAtlModule();
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    LONG Lock() noexcept { return ++d_lockCount; }
    LONG Unlock() noexcept { return --d_lockCount; }
    LONG GetLockCount() const noexcept { return d_lockCount.load(); }
    bool IsInitialised() const noexcept { return d_initialised; }

    // Runs a key table with "%MODULE%" = this library's full path plus the
    // given replacements, for the machine or (per-user registration) the user.
    HRESULT UpdateRegistryFromScript(const char* script, bool doRegister,
                                     std::map<std::string, std::string> replacements = {})
    {
        if (script == nullptr) return S_OK;
        replacements.emplace("MODULE", plat_com_detail::modulePath());
        return NS_PLAT::ComRegistry::runScript(script, replacements, doRegister, m_bPerUser);
    }

    // Runs the module's registry script of that resource number: on Windows
    // its resource of type "REGISTRY", else (or without one) the text
    // m_registryScripts answers for the number.
    HRESULT UpdateRegistryFromResource(UINT id, bool doRegister, std::map<std::string, std::string> replacements = {})
    {
        std::string script = plat_com_detail::registryResource(id);
        if (script.empty() && m_registryScripts != nullptr) {
            if (const char* text = m_registryScripts(id)) script = text;
        }
        if (script.empty()) return E_FAIL;
        return UpdateRegistryFromScript(script.c_str(), doRegister, std::move(replacements));
    }

    CComCriticalSection m_csStaticDataInitType;
    bool m_bPerUser = false;
    // The module's registry scripts compiled in, by resource number (null
    // for an unknown number).
    const char* (*m_registryScripts)(unsigned id) = nullptr;

private:
    std::atomic<LONG> d_lockCount{0};
    bool d_initialised = false;
};

inline CAtlModule* _pAtlModule = nullptr;

inline CAtlModule::CAtlModule() noexcept
{
    _pAtlModule = this;
    d_initialised = true;
}
inline CAtlModule::~CAtlModule()
{
    d_initialised = false;
    if (_pAtlModule == this) _pAtlModule = nullptr;
}

// Per-user registration (HKEY_CURRENT_USER's classes) for this module.
inline HRESULT AtlSetPerUserRegistration(bool perUser)
{
    if (_pAtlModule == nullptr) return E_UNEXPECTED;
    _pAtlModule->m_bPerUser = perUser;
    return S_OK;
}
inline HRESULT AtlGetPerUserRegistration(bool* perUser)
{
    if (perUser == nullptr) return E_POINTER;
    *perUser = _pAtlModule != nullptr && _pAtlModule->m_bPerUser;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Object roots.
class CComObjectRootBase {
public:
    CComObjectRootBase() noexcept : m_creatorThread(std::this_thread::get_id()) {}

    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    HRESULT _AtlInitialConstruct() { return S_OK; }
    void SetVoid(void*) {}

    // True on the thread that created the object (its apartment).
    bool IsCreatorThread() const noexcept { return std::this_thread::get_id() == m_creatorThread; }

    static HRESULT InternalQueryInterface(void* pThis, const plat_com_detail::ComMapEntry* entries, REFIID iid,
                                          void** ppv)
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (entries == nullptr || entries[0].piid == nullptr) return E_NOINTERFACE;
        if (iid == IID_IUnknown) {
            *ppv = entries[0].cast(pThis);
        } else {
            for (const auto* e = entries; e->piid != nullptr; ++e) {
                if (*e->piid == iid) {
                    *ppv = e->cast(pThis);
                    break;
                }
            }
        }
        if (*ppv == nullptr) return E_NOINTERFACE;
        static_cast<IUnknown*>(*ppv)->AddRef();
        return S_OK;
    }

    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return m_pOuterUnknown->QueryInterface(iid, ppv); }

    LONG m_dwRef = 0;
    IUnknown* m_pOuterUnknown = nullptr;
    std::thread::id m_creatorThread;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    using _ThreadModel = ThreadModel;
    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    void Lock() {}
    void Unlock() {}
};
using CComObjectRoot = CComObjectRootEx<CComSingleThreadModel>;

// ---------------------------------------------------------------------------
// Interface maps. Inside the class:
//   BEGIN_COM_MAP(CMyClass)
//     COM_INTERFACE_ENTRY(IMyInterface)            (the first is the primary)
//     COM_INTERFACE_ENTRY2(IDispatch, IMyInterface)
//     COM_INTERFACE_ENTRY_IID(IID_IOther, IMyInterface)
//     COM_INTERFACE_ENTRY(ISupportErrorInfo)
//   END_COM_MAP()
#define BEGIN_COM_MAP(x)                                                                                               \
public:                                                                                                                \
    using _ComMapClass = x;                                                                                            \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv)                                                            \
    {                                                                                                                  \
        return InternalQueryInterface(static_cast<void*>(this), _GetEntries(), iid, ppv);                              \
    }                                                                                                                  \
    static const ::plat_com_detail::ComMapEntry* _GetEntries()                                                         \
    {                                                                                                                  \
        static const ::plat_com_detail::ComMapEntry _entries[] = {

#define COM_INTERFACE_ENTRY(I)                                                                                         \
    {&plat_uuidof<I>(), [](void* p) -> void* { return static_cast<I*>(static_cast<_ComMapClass*>(p)); }},
#define COM_INTERFACE_ENTRY_IID(iid, I)                                                                                \
    {&(iid), [](void* p) -> void* { return static_cast<I*>(static_cast<_ComMapClass*>(p)); }},
#define COM_INTERFACE_ENTRY2(I, Via)                                                                                   \
    {&plat_uuidof<I>(),                                                                                                \
     [](void* p) -> void* { return static_cast<I*>(static_cast<Via*>(static_cast<_ComMapClass*>(p))); }},
#define COM_INTERFACE_ENTRY2_IID(iid, I, Via)                                                                          \
    {&(iid), [](void* p) -> void* { return static_cast<I*>(static_cast<Via*>(static_cast<_ComMapClass*>(p))); }},

#define END_COM_MAP()                                                                                                  \
    {                                                                                                                  \
        nullptr, nullptr                                                                                               \
    }                                                                                                                  \
    }                                                                                                                  \
    ;                                                                                                                  \
    return _entries;                                                                                                   \
    }                                                                                                                  \
    virtual ULONG AddRef() = 0;                                                                                        \
    virtual ULONG Release() = 0;                                                                                       \
    virtual HRESULT QueryInterface(REFIID, void**) = 0;

// ---------------------------------------------------------------------------
// Concrete objects.

// A created object; a lock on the module while it exists. CreateInstance
// leaves the reference count at 0: the caller takes the first reference.
template <class Base>
class CComObject final : public Base {
public:
    explicit CComObject(void* = nullptr)
    {
        if (_pAtlModule) _pAtlModule->Lock();
    }
    ~CComObject()
    {
        this->m_dwRef = -(INT32_MAX / 2);
        this->FinalRelease();
        if (_pAtlModule) _pAtlModule->Unlock();
    }
    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }
    template <class Q>
    HRESULT QueryInterface(Q** pp)
    {
        return QueryInterface(plat_uuidof<Q>(), reinterpret_cast<void**>(pp));
    }

    static HRESULT CreateInstance(CComObject<Base>** pp)
    {
        if (pp == nullptr) return E_POINTER;
        *pp = nullptr;
        auto* p = new (std::nothrow) CComObject<Base>();
        if (p == nullptr) return E_OUTOFMEMORY;
        p->SetVoid(nullptr);
        // A reference of its own while FinalConstruct runs, so that a
        // QueryInterface/Release pair inside it cannot destroy the object.
        p->InternalAddRef();
        HRESULT hr = p->_AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = p->FinalConstruct();
        p->InternalRelease();
        if (FAILED(hr)) {
            delete p;
            p = nullptr;
        }
        *pp = p;
        return hr;
    }
};

// The same without the module lock (class factories).
template <class Base>
class CComObjectNoLock final : public Base {
public:
    explicit CComObjectNoLock(void* = nullptr) {}
    ~CComObjectNoLock()
    {
        this->m_dwRef = -(INT32_MAX / 2);
        this->FinalRelease();
    }
    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }
};

// The inner object of an aggregate: its IUnknown calls go to the outer object.
template <class Base>
class CComContainedObject : public Base {
public:
    explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
    ULONG AddRef() override { return this->OuterAddRef(); }
    ULONG Release() override { return this->OuterRelease(); }
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->OuterQueryInterface(iid, ppv); }
};

// An aggregated object: its own IUnknown (reference count and interfaces of
// the inner object); a lock on the module while it exists.
template <class Contained>
class CComAggObject final : public IUnknown, public CComObjectRootEx<typename Contained::_ThreadModel> {
public:
    explicit CComAggObject(void* pv) : m_contained(pv)
    {
        if (_pAtlModule) _pAtlModule->Lock();
    }
    ~CComAggObject()
    {
        this->m_dwRef = -(INT32_MAX / 2);
        m_contained.FinalRelease();
        if (_pAtlModule) _pAtlModule->Unlock();
    }
    HRESULT _AtlInitialConstruct() { return m_contained._AtlInitialConstruct(); }
    HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
    void FinalRelease() {}
    void SetVoid(void* pv) { m_contained.SetVoid(pv); }
    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (iid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppv);
    }

    CComContainedObject<Contained> m_contained;
};

// ---------------------------------------------------------------------------
// Creators: HRESULT CreateInstance(void* pv, REFIID, void**).
template <class T>
class CComCreator {
public:
    static HRESULT CreateInstance(void* pv, REFIID riid, void** ppv)
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        auto* p = new (std::nothrow) T(pv);
        if (p == nullptr) return E_OUTOFMEMORY;
        p->SetVoid(pv);
        p->InternalAddRef();
        HRESULT hr = p->_AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = p->FinalConstruct();
        p->InternalRelease();
        if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete p;
        return hr;
    }
};

template <HRESULT hr>
class CComFailCreator {
public:
    static HRESULT CreateInstance(void*, REFIID, void** ppv)
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        return hr;
    }
};

// Without an outer object the first creator, with one the second.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT CreateInstance(void* pv, REFIID riid, void** ppv)
    {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
    }
};

using _ATL_CREATORFUNC = HRESULT (*)(void* pv, REFIID riid, void** ppv);

// ---------------------------------------------------------------------------
// The class factory: creates objects through the class's creator.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComSingleThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC>(pv); }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override
    {
        if (ppvObj == nullptr) return E_POINTER;
        *ppvObj = nullptr;
        if (m_pfnCreateInstance == nullptr) return E_UNEXPECTED;
        // An aggregated object can only be asked for its IUnknown.
        if (pUnkOuter != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }
    HRESULT LockServer(BOOL fLock) override
    {
        if (_pAtlModule == nullptr) return E_UNEXPECTED;
        if (fLock)
            _pAtlModule->Lock();
        else
            _pAtlModule->Unlock();
        return S_OK;
    }

    _ATL_CREATORFUNC m_pfnCreateInstance = nullptr;
};

#define DECLARE_CLASSFACTORY() using _ClassFactoryCreatorClass = CComCreator<CComObjectNoLock<CComClassFactory>>;
#define DECLARE_AGGREGATABLE(x)                                                                                        \
    using _CreatorClass = CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>>;
#define DECLARE_NOT_AGGREGATABLE(x)                                                                                    \
    using _CreatorClass = CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>>;
#define DECLARE_PROTECT_FINAL_CONSTRUCT()

// Registration of a class by a key table (a string literal in the
// registrar syntax, see plat_com_registry.h).
#define DECLARE_REGISTRY_SCRIPT(script)                                                                                \
    static HRESULT UpdateRegistry(bool bRegister)                                                                      \
    {                                                                                                                  \
        return _pAtlModule ? _pAtlModule->UpdateRegistryFromScript(script, bRegister) : E_UNEXPECTED;                  \
    }
#define DECLARE_REGISTRY_RESOURCEID(id)                                                                                \
    static HRESULT UpdateRegistry(bool bRegister)                                                                      \
    {                                                                                                                  \
        return _pAtlModule ? _pAtlModule->UpdateRegistryFromResource(id, bRegister) : E_UNEXPECTED;                    \
    }
#define DECLARE_NO_REGISTRY()                                                                                          \
    static HRESULT UpdateRegistry(bool)                                                                                \
    {                                                                                                                  \
        return S_OK;                                                                                                   \
    }

// The class-object part of a creatable class.
template <class T, const CLSID* pclsid>
class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_AGGREGATABLE(T)
    static const CLSID& GetObjectCLSID() { return *pclsid; }
};

template <const IID* piid>
class ISupportErrorInfoImpl : public ISupportErrorInfo {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == *piid ? S_OK : S_FALSE; }
};

// ---------------------------------------------------------------------------
// Event sink part. Its method table has the shape of IDispatch, but its
// IUnknown methods carry other names so that the object's own reference
// counting does not take them over: the part answers for itself, holds no
// references and is reached only through its own pointer.
struct _IDispEvent {
    virtual HRESULT _LocDEQueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG _LocDEAddRef() = 0;
    virtual ULONG _LocDERelease() = 0;
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};

#if defined(_WIN32)
#include "plat_com_dispatch_win_inline.h"
#else
// ---------------------------------------------------------------------------
// Automation interface without members: no type information, every name
// unknown, every call "member not found".
template <class T, const IID* piid, const GUID* plibid = nullptr, WORD wMajor = 1, WORD wMinor = 0>
class IDispatchImpl : public T {
public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override
    {
        if (ppTInfo == nullptr) return E_POINTER;
        *ppTInfo = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT cNames, LCID, DISPID* rgDispId) override
    {
        if (rgDispId == nullptr) return E_POINTER;
        for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
};

namespace plat_com_detail {

inline constexpr UINT kMaxSinkParams = 8;

template <class T>
struct SinkMapEntry {
    UINT nControlID;
    const IID* piid; // null ends the map
    DISPID dispid;
    HRESULT (*thunk)(T* self, DISPPARAMS* params, VARIANT* result);
};

inline VARIANT* deref(VARIANT* v)
{
    while (v != nullptr && v->vt == (VT_VARIANT | VT_BYREF)) v = v->pvarVal;
    return v;
}

// Argument conversion from a VARIANT; false for a type mismatch.
inline bool sinkArg(VARIANT* v, BSTR& out)
{
    if (v->vt == VT_BSTR) {
        out = v->bstrVal;
        return true;
    }
    if (v->vt == (VT_BSTR | VT_BYREF)) {
        out = *v->pbstrVal;
        return true;
    }
    return false;
}
inline bool sinkArg(VARIANT* v, LONG& out)
{
    if (v->vt == VT_I4 || v->vt == VT_INT) {
        out = v->lVal;
        return true;
    }
    if (v->vt == (VT_I4 | VT_BYREF)) {
        out = *v->plVal;
        return true;
    }
    if (v->vt == VT_I2) {
        out = v->iVal;
        return true;
    }
    if (v->vt == VT_UI1) {
        out = v->bVal;
        return true;
    }
    return false;
}
inline bool sinkArg(VARIANT* v, ULONG& out)
{
    if (v->vt == VT_UI4 || v->vt == VT_UINT || v->vt == VT_I4 || v->vt == VT_INT) {
        out = v->ulVal;
        return true;
    }
    if (v->vt == VT_UI2) {
        out = v->uiVal;
        return true;
    }
    if (v->vt == VT_UI1) {
        out = v->bVal;
        return true;
    }
    return false;
}
inline bool sinkArg(VARIANT* v, SHORT& out)
{ // also VARIANT_BOOL
    if (v->vt == VT_I2 || v->vt == VT_BOOL) {
        out = v->iVal;
        return true;
    }
    if (v->vt == (VT_BOOL | VT_BYREF)) {
        out = *v->pboolVal;
        return true;
    }
    return false;
}
inline bool sinkArg(VARIANT* v, double& out)
{
    if (v->vt == VT_R8) {
        out = v->dblVal;
        return true;
    }
    return false;
}
inline bool sinkArg(VARIANT* v, IDispatch*& out)
{
    if (v->vt == VT_DISPATCH) {
        out = v->pdispVal;
        return true;
    }
    return false;
}
inline bool sinkArg(VARIANT* v, IUnknown*& out)
{
    if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
        out = v->punkVal;
        return true;
    }
    return false;
}
inline bool sinkArg(VARIANT* v, VARIANT*& out)
{
    out = v;
    return true;
}

template <class T, class Fn>
struct SinkCall;

template <class T, class... Args>
struct SinkCall<T, HRESULT (T::*)(Args...)> {
    static constexpr UINT arity = sizeof...(Args);

    template <HRESULT (T::*Fn)(Args...)>
    static HRESULT call(T* self, DISPPARAMS* dp, VARIANT*)
    {
        if constexpr (arity > kMaxSinkParams) {
            return E_FAIL;
        } else {
            // Parameter positions: positional arguments are at the end of rgvarg
            // in reverse order, named ones carry their position.
            VARIANT* slots[arity > 0 ? arity : 1] = {};
            UINT cArgs = dp ? dp->cArgs : 0;
            UINT cNamed = dp ? dp->cNamedArgs : 0;
            if (cArgs > arity || cNamed > cArgs) return DISP_E_BADPARAMCOUNT;
            for (UINT j = 0; j < cNamed; ++j) {
                DISPID pos = dp->rgdispidNamedArgs ? dp->rgdispidNamedArgs[j] : -1;
                if (pos < 0 || static_cast<UINT>(pos) >= arity) return DISP_E_PARAMNOTFOUND;
                slots[pos] = &dp->rgvarg[j];
            }
            UINT positional = cArgs - cNamed;
            for (UINT i = 0; i < positional; ++i) {
                if (slots[i] != nullptr) return DISP_E_PARAMNOTFOUND;
                slots[i] = &dp->rgvarg[cArgs - 1 - i];
            }
            return invoke<Fn>(self, slots, std::index_sequence_for<Args...>{});
        }
    }

    template <HRESULT (T::*Fn)(Args...), size_t... I>
    static HRESULT invoke(T* self, VARIANT** slots, std::index_sequence<I...>)
    {
        std::tuple<std::remove_cvref_t<Args>...> values{};
        bool ok = true;
        HRESULT failure = S_OK;
        // Unused when the handler takes no arguments.
        [[maybe_unused]] auto convert = [&](VARIANT* v, auto& out) {
            if (!ok) return;
            v = deref(v);
            if (v == nullptr) {
                ok = false;
                failure = DISP_E_PARAMNOTFOUND;
            } else if (!sinkArg(v, out)) {
                ok = false;
                failure = DISP_E_TYPEMISMATCH;
            }
        };
        (convert(slots[I], std::get<I>(values)), ...);
        if (!ok) return failure;
        return (self->*Fn)(std::get<I>(values)...);
    }
};

} // namespace plat_com_detail

// Event sink part for one event interface of a registered type library.
// Invoke finds the handler in the class's sink map by control id, event
// interface and DISPID (S_OK without action when there is none); it needs the
// type library to be registered (TYPE_E_LIBNOTREGISTERED otherwise); the
// handler's arguments come from the call's positional and named arguments.
template <UINT nID, class T, const IID* pdiid, const GUID* plibid, WORD wMajor, WORD wMinor>
class IDispEventImpl : public _IDispEvent {
public:
    HRESULT _LocDEQueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (riid == *pdiid || riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppvObject = static_cast<_IDispEvent*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG _LocDEAddRef() override { return 1; }
    ULONG _LocDERelease() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override
    {
        if (ppTInfo == nullptr) return E_POINTER;
        *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO*,
                   UINT*) override
    {
        const auto* entry = T::_GetSinkMap();
        for (; entry != nullptr && entry->piid != nullptr; ++entry) {
            if (entry->nControlID == nID && *entry->piid == *pdiid && entry->dispid == dispIdMember) break;
        }
        if (entry == nullptr || entry->piid == nullptr) return S_OK;
        BSTR path = nullptr;
        HRESULT hr = QueryPathOfRegTypeLib(*plibid, wMajor, wMinor, 0, &path);
        SysFreeString(path);
        if (FAILED(hr)) return hr;
        return entry->thunk(static_cast<T*>(this), pDispParams, pVarResult);
    }

    // The part's own pointer, shaped as IDispatch.
    IDispatch* GetDispEventPointer() { return reinterpret_cast<IDispatch*>(static_cast<_IDispEvent*>(this)); }
};

#endif

// Sink map, inside the class:
//   BEGIN_SINK_MAP(CMyClass)
//     SINK_ENTRY_EX(1, DIID_IEvents, 1, OnText)    (a member function name)
//   END_SINK_MAP()
#define BEGIN_SINK_MAP(x)                                                                                              \
    using _SinkMapClass = x;                                                                                           \
    static const ::plat_com_detail::SinkMapEntry<x>* _GetSinkMap()                                                     \
    {                                                                                                                  \
        static const ::plat_com_detail::SinkMapEntry<x> _sinkEntries[] = {
#define SINK_ENTRY_EX(id, iid, dispid, fn)                                                                             \
    {id, &(iid), dispid,                                                                                               \
     &::plat_com_detail::SinkCall<_SinkMapClass, decltype(&_SinkMapClass::fn)>::template call<&_SinkMapClass::fn>},
#define END_SINK_MAP()                                                                                                 \
    {                                                                                                                  \
        0, nullptr, 0, nullptr                                                                                         \
    }                                                                                                                  \
    }                                                                                                                  \
    ;                                                                                                                  \
    return _sinkEntries;                                                                                               \
    }

// ---------------------------------------------------------------------------
// The class table of the module: OBJECT_ENTRY_AUTO(CLSID_Foo, CFoo) at
// namespace scope in one source file adds a class.
struct _ATL_OBJMAP_ENTRY {
    CLSID clsid;
    HRESULT (*pfnUpdateRegistry)(bool doRegister);
    _ATL_CREATORFUNC pfnGetClassObject; // creates the class factory
    _ATL_CREATORFUNC pfnCreateInstance; // creates an object
    IUnknown* pCF = nullptr;            // the factory, kept once created
};

// Kept for the life of the process: the module's destructor, which runs after
// function-local statics of its library may be gone, still walks it.
inline std::vector<_ATL_OBJMAP_ENTRY>& _AtlObjectMap()
{
    static auto* map = new std::vector<_ATL_OBJMAP_ENTRY>();
    return *map;
}

namespace plat_com_detail {
template <class T>
struct ObjectEntryAuto {
    explicit ObjectEntryAuto(const CLSID& clsid)
    {
        _AtlObjectMap().push_back({clsid, &T::UpdateRegistry, &T::_ClassFactoryCreatorClass::CreateInstance,
                                   &T::_CreatorClass::CreateInstance, nullptr});
    }
};
} // namespace plat_com_detail

#define PLAT_COM_CAT2(a, b) a##b
#define PLAT_COM_CAT(a, b) PLAT_COM_CAT2(a, b)
#define OBJECT_ENTRY_AUTO(clsid, class)                                                                                \
    static ::plat_com_detail::ObjectEntryAuto<class> PLAT_COM_CAT(plat_com_objentry_, __LINE__){clsid};

// ---------------------------------------------------------------------------
// The module of an in-process server. T may define:
//   static UINT GetModuleScriptResource();         module key table by resource number ("APPID" replaced)
//   static const char* GetModuleScript();          module key table ("APPID" replaced), without one
//   static const char* GetAppId();                 "{...}" for %APPID%
//   static const NS_PLAT::TypeLibDesc* GetTypeLibDesc();   its type library
template <class T>
class CAtlDllModuleT : public CAtlModule {
public:
    static UINT GetModuleScriptResource() { return 0; }
    static const char* GetModuleScript() { return nullptr; }
    static const char* GetAppId() { return ""; }
    static const NS_PLAT::TypeLibDesc* GetTypeLibDesc() { return nullptr; }

    ~CAtlDllModuleT()
    {
        for (auto& e : _AtlObjectMap()) {
            if (e.pCF) e.pCF->Release();
            e.pCF = nullptr;
        }
    }

    HRESULT DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }

    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsInitialised()) return E_UNEXPECTED;
        for (auto& e : _AtlObjectMap()) {
            if (e.clsid != rclsid) continue;
            m_csStaticDataInitType.Lock();
            HRESULT hr = S_OK;
            if (e.pCF == nullptr)
                hr = e.pfnGetClassObject(reinterpret_cast<void*>(e.pfnCreateInstance), IID_IUnknown,
                                         reinterpret_cast<void**>(&e.pCF));
            m_csStaticDataInitType.Unlock();
            if (FAILED(hr)) return hr;
            return e.pCF->QueryInterface(riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    HRESULT DllRegisterServer(bool bRegTypeLib = true)
    {
        plat_com_detail::SystemLocaleScope locale;
        HRESULT hr = RegisterAppId(true);
        for (auto& e : _AtlObjectMap()) {
            if (FAILED(hr)) break;
            hr = e.pfnUpdateRegistry(true);
        }
        if (SUCCEEDED(hr) && bRegTypeLib) {
            if (const NS_PLAT::TypeLibDesc* tl = T::GetTypeLibDesc())
                hr = NS_PLAT::RegisterTypeLibDesc(*tl, plat_com_detail::modulePath(), m_bPerUser);
        }
        return hr;
    }

    HRESULT DllUnregisterServer(bool bUnRegTypeLib = true)
    {
        HRESULT hr = S_OK;
        for (auto& e : _AtlObjectMap()) {
            HRESULT h = e.pfnUpdateRegistry(false);
            if (SUCCEEDED(hr) && FAILED(h)) hr = h;
        }
        HRESULT h = RegisterAppId(false);
        if (SUCCEEDED(hr) && FAILED(h)) hr = h;
        if (bUnRegTypeLib) {
            if (const NS_PLAT::TypeLibDesc* tl = T::GetTypeLibDesc()) {
                h = NS_PLAT::UnRegisterTypeLibDesc(*tl, m_bPerUser);
                if (SUCCEEDED(hr) && FAILED(h)) hr = h;
            }
        }
        return hr;
    }

    // "user" (any case) as command line: per-user registration. Install
    // registers (and on failure unregisters again, answering the
    // registration's failure); otherwise unregisters.
    HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
    {
        bool previous = m_bPerUser;
        if (pszCmdLine != nullptr && isUserWord(pszCmdLine)) m_bPerUser = true;
        HRESULT hr;
        if (bInstall) {
            hr = static_cast<T*>(this)->DllRegisterServer();
            if (FAILED(hr)) static_cast<T*>(this)->DllUnregisterServer();
        } else {
            hr = static_cast<T*>(this)->DllUnregisterServer();
        }
        m_bPerUser = previous;
        return hr;
    }

private:
    static bool isUserWord(LPCWSTR s)
    {
        const char16_t word[] = u"user";
        for (int i = 0; i < 4; ++i) {
            char16_t c = s[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != word[i]) return false;
        }
        return s[4] == 0;
    }

    HRESULT RegisterAppId(bool doRegister)
    {
        if (const UINT id = T::GetModuleScriptResource())
            return UpdateRegistryFromResource(id, doRegister, {{"APPID", T::GetAppId()}});
        const char* script = T::GetModuleScript();
        if (script == nullptr) return S_OK;
        return UpdateRegistryFromScript(script, doRegister, {{"APPID", T::GetAppId()}});
    }
};

PLAT_COM_MODULE_LOCAL_END
