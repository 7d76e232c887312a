#pragma once
// The class library's automation parts on Windows (through
// plat_com_classlib_inline.h), over oleaut32's type information:
// - IDispatchImpl answers from the interface's type information in its
//   type library (the registered one, else the module's own resource);
// - IDispEventImpl reads an event's parameter description from the event
//   interface's registered type library and calls the sink map's handler
//   through DispCallFunc.

#include "plat_com_module_inline.h"
#include "plat_com_types.h"

#include <oleauto.h>

#include <cstddef>
#include <string>

// A dual interface answered from its type information: GetIDsOfNames and
// Invoke are the type information's. Without a type library every name is
// unknown and every call "member not found".
template <class T, const IID* piid, const GUID* plibid = nullptr, WORD wMajor = 1, WORD wMinor = 0>
class IDispatchImpl : public T {
public:
    IDispatchImpl() = default;
    IDispatchImpl(const IDispatchImpl&) = delete;
    IDispatchImpl& operator=(const IDispatchImpl&) = delete;
    ~IDispatchImpl()
    {
        if (d_typeInfo) d_typeInfo->Release();
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override
    {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = typeInfo() != nullptr ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override
    {
        if (ppTInfo == nullptr) return E_POINTER;
        *ppTInfo = nullptr;
        if (iTInfo != 0) return DISP_E_BADINDEX;
        ITypeInfo* info = typeInfo();
        if (info == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        info->AddRef();
        *ppTInfo = info;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override
    {
        if (rgDispId == nullptr) return E_POINTER;
        if (ITypeInfo* info = typeInfo()) return info->GetIDsOfNames(rgszNames, cNames, rgDispId);
        for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override
    {
        ITypeInfo* info = typeInfo();
        if (info == nullptr) return DISP_E_MEMBERNOTFOUND;
        return info->Invoke(static_cast<T*>(this), dispIdMember, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    }

private:
    // Loaded on first use and kept while the object lives.
    ITypeInfo* typeInfo()
    {
        if (d_typeInfo != nullptr || plibid == nullptr) return d_typeInfo;
        ITypeLib* library = nullptr;
        if (FAILED(LoadRegTypeLib(*plibid, wMajor, wMinor, 0, &library))) {
            const std::wstring path = plat_com_detail::modulePathW();
            if (path.empty() || FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library))) return nullptr;
        }
        ITypeInfo* info = nullptr;
        if (SUCCEEDED(library->GetTypeInfoOfGuid(*piid, &info))) d_typeInfo = info;
        library->Release();
        return d_typeInfo;
    }

    ITypeInfo* d_typeInfo = nullptr;
};

namespace plat_com_detail {

inline constexpr UINT kMaxSinkParams = 8;

template <class T>
struct SinkMapEntry {
    UINT nControlID;
    const IID* piid; // null ends the map
    DISPID dispid;
    // Calls the handler with the arguments in the parameter types.
    HRESULT (*thunk)(T* self, UINT cParams, VARTYPE* types, VARIANTARG** args);
};

inline VARIANT* deref(VARIANT* v)
{
    while (v != nullptr && v->vt == (VT_VARIANT | VT_BYREF)) v = v->pvarVal;
    return v;
}

// The automation type of a parameter description (a pointer is a reference
// to what it points at).
inline VARTYPE paramType(const TYPEDESC& desc)
{
    if (desc.vt == VT_PTR && desc.lptdesc != nullptr) return static_cast<VARTYPE>(VT_BYREF | desc.lptdesc->vt);
    return desc.vt;
}

template <class T, class Fn>
struct SinkCall;

template <class T, class... Args>
struct SinkCall<T, HRESULT (T::*)(Args...)> {
    static constexpr UINT arity = sizeof...(Args);

    // DispCallFunc calls a method of an object's method table with the
    // object first: this object's only method calls the handler.
    template <HRESULT (T::*Fn)(Args...)>
    struct Target {
        virtual HRESULT STDMETHODCALLTYPE Call(Args... args) { return (self->*Fn)(args...); }
        T* self;
    };

    template <HRESULT (T::*Fn)(Args...)>
    static HRESULT call(T* self, UINT cParams, VARTYPE* types, VARIANTARG** args)
    {
        if (cParams != arity) return DISP_E_BADPARAMCOUNT;
        Target<Fn> target;
        target.self = self;
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = DispCallFunc(&target, 0, CC_STDCALL, VT_ERROR, cParams, types, args, &result);
        if (FAILED(hr)) return hr;
        return V_ERROR(&result);
    }
};

} // namespace plat_com_detail

// Event sink part for one event interface of a registered type library.
// Invoke finds the handler in the class's sink map by control id, event
// interface and DISPID (S_OK without action when there is none), reads the
// event's parameter description from the registered type library (its
// failure is the answer), refuses more than 8 parameters with E_FAIL, places
// positional and named arguments into their parameter positions, converts
// them to the parameter types and calls the handler through DispCallFunc.
template <UINT nID, class T, const IID* pdiid, const GUID* plibid, WORD wMajor, WORD wMinor>
class IDispEventImpl : public _IDispEvent {
public:
    IDispEventImpl() = default;
    IDispEventImpl(const IDispEventImpl&) = delete;
    IDispEventImpl& operator=(const IDispEventImpl&) = delete;
    ~IDispEventImpl()
    {
        if (d_typeInfo) d_typeInfo->Release();
    }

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
    HRESULT Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams, VARIANT*, EXCEPINFO*,
                   UINT*) override
    {
        const auto* entry = T::_GetSinkMap();
        for (; entry != nullptr && entry->piid != nullptr; ++entry) {
            if (entry->nControlID == nID && *entry->piid == *pdiid && entry->dispid == dispIdMember) break;
        }
        if (entry == nullptr || entry->piid == nullptr) return S_OK;

        VARTYPE types[plat_com_detail::kMaxSinkParams] = {};
        UINT cParams = 0;
        HRESULT hr = describe(dispIdMember, types, cParams);
        if (FAILED(hr)) return hr;

        // Parameter positions: positional arguments are at the end of rgvarg
        // in reverse order, named ones carry their position.
        VARIANT* slots[plat_com_detail::kMaxSinkParams] = {};
        const UINT cArgs = pDispParams ? pDispParams->cArgs : 0;
        const UINT cNamed = pDispParams ? pDispParams->cNamedArgs : 0;
        if (cArgs > cParams || cNamed > cArgs) return DISP_E_BADPARAMCOUNT;
        for (UINT j = 0; j < cNamed; ++j) {
            const DISPID pos = pDispParams->rgdispidNamedArgs ? pDispParams->rgdispidNamedArgs[j] : -1;
            if (pos < 0 || static_cast<UINT>(pos) >= cParams) return DISP_E_PARAMNOTFOUND;
            slots[pos] = &pDispParams->rgvarg[j];
        }
        for (UINT i = 0; i < cArgs - cNamed; ++i) {
            if (slots[i] != nullptr) return DISP_E_PARAMNOTFOUND;
            slots[i] = &pDispParams->rgvarg[cArgs - 1 - i];
        }

        // Each argument in its parameter's type.
        VARIANTARG converted[plat_com_detail::kMaxSinkParams];
        VARIANTARG* args[plat_com_detail::kMaxSinkParams] = {};
        for (UINT i = 0; i < cParams; ++i) VariantInit(&converted[i]);
        for (UINT i = 0; i < cParams && SUCCEEDED(hr); ++i) {
            VARIANT* v = plat_com_detail::deref(slots[i]);
            if (v == nullptr)
                hr = DISP_E_PARAMNOTFOUND;
            else if (v->vt == types[i])
                args[i] = v;
            else if (FAILED(VariantChangeType(&converted[i], v, 0, types[i])))
                hr = DISP_E_TYPEMISMATCH;
            else
                args[i] = &converted[i];
        }
        if (SUCCEEDED(hr)) hr = entry->thunk(static_cast<T*>(this), cParams, types, args);
        for (UINT i = 0; i < cParams; ++i) VariantClear(&converted[i]);
        return hr;
    }

    // The part's own pointer, shaped as IDispatch.
    IDispatch* GetDispEventPointer() { return reinterpret_cast<IDispatch*>(static_cast<_IDispEvent*>(this)); }

private:
    // The parameter types of one event, from the event interface's registered
    // type library (kept once loaded).
    HRESULT describe(DISPID dispid, VARTYPE* types, UINT& cParams)
    {
        if (d_typeInfo == nullptr) {
            ITypeLib* library = nullptr;
            HRESULT hr = LoadRegTypeLib(*plibid, wMajor, wMinor, 0, &library);
            if (FAILED(hr)) return hr;
            hr = library->GetTypeInfoOfGuid(*pdiid, &d_typeInfo);
            library->Release();
            if (FAILED(hr)) return hr;
        }
        TYPEATTR* attr = nullptr;
        HRESULT hr = d_typeInfo->GetTypeAttr(&attr);
        if (FAILED(hr)) return hr;
        const UINT functions = attr->cFuncs;
        d_typeInfo->ReleaseTypeAttr(attr);
        for (UINT i = 0; i < functions; ++i) {
            FUNCDESC* desc = nullptr;
            if (FAILED(d_typeInfo->GetFuncDesc(i, &desc))) continue;
            const bool found = desc->memid == dispid;
            if (found) {
                if (static_cast<UINT>(desc->cParams) > plat_com_detail::kMaxSinkParams) {
                    hr = E_FAIL;
                } else {
                    cParams = static_cast<UINT>(desc->cParams);
                    for (UINT p = 0; p < cParams; ++p)
                        types[p] = plat_com_detail::paramType(desc->lprgelemdescParam[p].tdesc);
                }
            }
            d_typeInfo->ReleaseFuncDesc(desc);
            if (found) return hr;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    ITypeInfo* d_typeInfo = nullptr;
};
