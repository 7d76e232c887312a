#pragma once
// Smart pointers and string holders for COM code:
// - ComSmartPtr<I> (typedef'd as IFooPtr by PLAT_COM_SMARTPTR_TYPEDEF): a
//   reference-counting pointer that can create its object from a
//   programmatic identifier and throws _com_error(E_POINTER) when used null;
// - CComPtr<I>: the plain reference-counting pointer;
// - CComBSTR: owns one BSTR; CStringW: a UTF-16 string value.

#include "plat_com_interfaces.h"
#include "plat_com_runtime.h"
#include "plat_com_types.h"

#include <string>
#include <string_view>
#include <memory>
#include <type_traits>
#include <utility>

// The exception of a failed COM operation (thrown by ComSmartPtr when it is
// used while null).
class PLAT_COM_SHARED_TYPE _com_error {
public:
    explicit _com_error(HRESULT hr) noexcept : d_hr(hr) {}
    HRESULT Error() const noexcept { return d_hr; }

private:
    HRESULT d_hr;
};

[[noreturn]] inline void _com_issue_error(HRESULT hr)
{
    throw _com_error(hr);
}

template <class I>
class ComSmartPtr {
public:
    using Interface = I;

    ComSmartPtr() noexcept = default;
    ComSmartPtr(std::nullptr_t) noexcept {}
    // Takes a new reference.
    ComSmartPtr(I* p) noexcept : d_p(p)
    {
        if (d_p) d_p->AddRef();
    }
    ComSmartPtr(const ComSmartPtr& o) noexcept : ComSmartPtr(o.d_p) {}
    ComSmartPtr(ComSmartPtr&& o) noexcept : d_p(std::exchange(o.d_p, nullptr)) {}
    ~ComSmartPtr()
    {
        if (d_p) d_p->Release();
    }
    ComSmartPtr& operator=(const ComSmartPtr& o) noexcept { return *this = o.d_p; }
    ComSmartPtr& operator=(ComSmartPtr&& o) noexcept
    {
        if (this != std::addressof(o)) {
            I* old = std::exchange(d_p, std::exchange(o.d_p, nullptr));
            if (old) old->Release();
        }
        return *this;
    }
    ComSmartPtr& operator=(I* p) noexcept
    {
        if (p) p->AddRef();
        I* old = std::exchange(d_p, p);
        if (old) old->Release();
        return *this;
    }
    ComSmartPtr& operator=(std::nullptr_t) noexcept
    {
        Release();
        return *this;
    }

    // Creates the object of a class identifier. With a class context that
    // includes local or remote servers the object is created for IUnknown,
    // started with OleRun and then asked for I; otherwise it is created for I
    // directly. Any reference held before is released first; on failure the
    // pointer is null.
    HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD ctx = CLSCTX_ALL) noexcept
    {
        Release();
        HRESULT hr;
        if (ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
            IUnknown* unk = nullptr;
            hr = CoCreateInstance(clsid, outer, ctx, IID_IUnknown, reinterpret_cast<void**>(&unk));
            if (SUCCEEDED(hr)) {
                hr = OleRun(unk);
                if (SUCCEEDED(hr)) hr = unk->QueryInterface(plat_uuidof<I>(), reinterpret_cast<void**>(&d_p));
                unk->Release();
            }
        } else {
            hr = CoCreateInstance(clsid, outer, ctx, plat_uuidof<I>(), reinterpret_cast<void**>(&d_p));
        }
        if (FAILED(hr)) d_p = nullptr;
        return hr;
    }
    // From "{...}" (CLSIDFromString) or a programmatic identifier
    // (CLSIDFromProgID); a failed lookup answers its result.
    HRESULT CreateInstance(LPCOLESTR clsidText, IUnknown* outer = nullptr, DWORD ctx = CLSCTX_ALL) noexcept
    {
        if (clsidText == nullptr) {
            Release();
            return E_INVALIDARG;
        }
        CLSID clsid;
        HRESULT hr = clsidText[0] == u'{' ? CLSIDFromString(clsidText, &clsid) : CLSIDFromProgID(clsidText, &clsid);
        if (FAILED(hr)) {
            Release();
            return hr;
        }
        return CreateInstance(clsid, outer, ctx);
    }
    // The same from a UTF-8 text.
    HRESULT CreateInstance(LPCSTR clsidText, IUnknown* outer = nullptr, DWORD ctx = CLSCTX_ALL) noexcept
    {
        if (clsidText == nullptr) {
            Release();
            return E_INVALIDARG;
        }
        std::basic_string<OLECHAR> wide;
        for (const char* c = clsidText; *c; ++c) wide.push_back(static_cast<unsigned char>(*c));
        return CreateInstance(wide.c_str(), outer, ctx);
    }

    // Releases the reference (if any) and becomes null.
    void Release() noexcept
    {
        if (I* old = std::exchange(d_p, nullptr)) old->Release();
    }
    // Takes over a reference without adding one.
    void Attach(I* p) noexcept
    {
        Release();
        d_p = p;
    }
    // Hands over the reference; the pointer becomes null.
    I* Detach() noexcept { return std::exchange(d_p, nullptr); }

    I* GetInterfacePtr() const noexcept { return d_p; }
    operator I*() const noexcept { return d_p; }
    explicit operator bool() const noexcept { return d_p != nullptr; }
    I* operator->() const
    {
        if (d_p == nullptr) _com_issue_error(E_POINTER);
        return d_p;
    }
    I& operator*() const
    {
        if (d_p == nullptr) _com_issue_error(E_POINTER);
        return *d_p;
    }
    // Releases the current reference and gives the slot for an out-argument.
    I** operator&() noexcept
    {
        Release();
        return &d_p;
    }

    template <class Q>
    HRESULT QueryInterface(Q** pp) const noexcept
    {
        if (d_p == nullptr) return E_POINTER;
        return d_p->QueryInterface(plat_uuidof<Q>(), reinterpret_cast<void**>(pp));
    }

private:
    I* d_p = nullptr;
};

// PLAT_COM_SMARTPTR_TYPEDEF(IFoo) declares IFooPtr (the interface needs a
// PLAT_COM_INTERFACE_ID).
#define PLAT_COM_SMARTPTR_TYPEDEF(Interface) using Interface##Ptr = ComSmartPtr<Interface>

// The plain reference-counting pointer.
template <class I>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(I* p) noexcept : p(p)
    {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& o) noexcept : CComPtr(o.p) {}
    CComPtr(CComPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~CComPtr()
    {
        if (p) p->Release();
    }
    CComPtr& operator=(I* np) noexcept
    {
        if (np) np->AddRef();
        I* old = std::exchange(p, np);
        if (old) old->Release();
        return *this;
    }
    CComPtr& operator=(const CComPtr& o) noexcept { return *this = o.p; }
    CComPtr& operator=(CComPtr&& o) noexcept
    {
        if (this != std::addressof(o)) {
            I* old = std::exchange(p, std::exchange(o.p, nullptr));
            if (old) old->Release();
        }
        return *this;
    }
    void Release() noexcept
    {
        if (I* old = std::exchange(p, nullptr)) old->Release();
    }
    void Attach(I* np) noexcept
    {
        Release();
        p = np;
    }
    I* Detach() noexcept { return std::exchange(p, nullptr); }
    operator I*() const noexcept { return p; }
    I* operator->() const noexcept { return p; }
    I** operator&() noexcept { return &p; }
    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD ctx = CLSCTX_ALL) noexcept
    {
        Release();
        return ::CoCreateInstance(clsid, outer, ctx, plat_uuidof<I>(), reinterpret_cast<void**>(&p));
    }

    I* p = nullptr;
};

// Owns one BSTR.
class CComBSTR {
public:
    CComBSTR() noexcept = default;
    CComBSTR(const OLECHAR* text) : m_str(text ? SysAllocString(text) : nullptr) {}
    CComBSTR(std::basic_string_view<OLECHAR> text)
        : m_str(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))
    {}
    CComBSTR(const CComBSTR& o) : m_str(o.m_str ? SysAllocStringLen(o.m_str, o.Length()) : nullptr) {}
    CComBSTR(CComBSTR&& o) noexcept : m_str(std::exchange(o.m_str, nullptr)) {}
    ~CComBSTR() { SysFreeString(m_str); }
    CComBSTR& operator=(const CComBSTR& o)
    {
        if (this != std::addressof(o)) {
            SysFreeString(m_str);
            m_str = o.m_str ? SysAllocStringLen(o.m_str, o.Length()) : nullptr;
        }
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& o) noexcept
    {
        if (this != std::addressof(o)) {
            SysFreeString(m_str);
            m_str = std::exchange(o.m_str, nullptr);
        }
        return *this;
    }
    UINT Length() const noexcept { return SysStringLen(m_str); }
    operator BSTR() const noexcept { return m_str; }
    BSTR* operator&() noexcept { return &m_str; }
    void Empty() noexcept
    {
        SysFreeString(m_str);
        m_str = nullptr;
    }
    void Attach(BSTR s) noexcept
    {
        SysFreeString(m_str);
        m_str = s;
    }
    BSTR Detach() noexcept { return std::exchange(m_str, nullptr); }
    BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, Length()) : nullptr; }

    BSTR m_str = nullptr;
};

// A UTF-16 string value of OLECHAR units. Built from a NUL-terminated text it
// keeps the text up to the first NUL; a null pointer gives an empty string.
class CStringW {
public:
    CStringW() = default;
    // Where wchar_t is not OLECHAR (32 bits on Linux) its texts are not UTF-16.
    template <class C, std::enable_if_t<std::is_same_v<C, wchar_t> && !std::is_same_v<C, OLECHAR>, int> = 0>
    CStringW(const C*) = delete;
    CStringW(const OLECHAR* text)
    {
        if (text) d_text = text;
    }
    CStringW(std::basic_string_view<OLECHAR> text) : d_text(text) {}
    CStringW(const CStringW&) = default;
    CStringW(CStringW&&) noexcept = default;
    CStringW& operator=(const CStringW&) = default;
    CStringW& operator=(CStringW&&) noexcept = default;

    int GetLength() const noexcept { return static_cast<int>(d_text.size()); }
    bool IsEmpty() const noexcept { return d_text.empty(); }
    const OLECHAR* GetString() const noexcept { return d_text.c_str(); }
    operator const OLECHAR*() const noexcept { return d_text.c_str(); }
    const std::basic_string<OLECHAR>& str() const noexcept { return d_text; }
    BSTR AllocSysString() const { return SysAllocStringLen(d_text.data(), static_cast<UINT>(d_text.size())); }
    friend bool operator==(const CStringW& a, const CStringW& b) { return a.d_text == b.d_text; }

private:
    std::basic_string<OLECHAR> d_text;
};
