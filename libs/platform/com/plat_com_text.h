#pragma once
// UTF-16 <-> UTF-8. Texts that come through COM are UTF-16; the program's
// texts are UTF-8. Lone surrogates and malformed UTF-8 become U+FFFD, so a
// converted text is always valid in the target form. The UTF-16 texts are
// char16_t; on Windows, where COM's OLECHAR is wchar_t, the same calls take
// wchar_t texts too.

#include "plat_com_runtime.h"
#include "plat_com_types.h"

#include <string>
#include <string_view>

namespace NS_PLAT {

PLAT_COM_API std::string utf16ToUtf8(std::u16string_view text);
PLAT_COM_API std::u16string utf8ToUtf16(std::string_view text);
// Up to the first NUL; a null pointer gives "".
PLAT_COM_API std::string utf16zToUtf8(const char16_t* text);
// The whole BSTR up to its first NUL (a null BSTR gives "").
PLAT_COM_API std::string bstrToUtf8(BSTR text);
// A new BSTR of a UTF-8 text (free with SysFreeString).
PLAT_COM_API BSTR utf8ToBstr(std::string_view text);

// A new BSTR of a UTF-16 text, embedded NULs kept (free with SysFreeString).
inline BSTR utf16ToBstr(std::u16string_view text)
{
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
}
// A COM text (OLECHAR units: wchar_t on Windows) as char16_t units, the same
// 16-bit values.
inline const char16_t* asUtf16(const OLECHAR* text)
{
    return reinterpret_cast<const char16_t*>(text);
}

#if defined(_WIN32)
inline std::string utf16ToUtf8(std::wstring_view text)
{
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
inline std::string utf16zToUtf8(const wchar_t* text)
{
    return utf16zToUtf8(reinterpret_cast<const char16_t*>(text));
}
#endif

} // namespace NS_PLAT

#if !defined(_WIN32)
// The code-page converters (Windows: the system's). Every code page is UTF-8 here (CP_ACP,
// CP_THREAD_ACP, CP_UTF8, ...); the flags are ignored.
//   cchWideChar / cbMultiByte = -1: the source is NUL-terminated and the NUL
//   is converted too. A destination size of 0 asks for the needed size.
//   Answers the units written (or needed), 0 when the destination is too
//   small or an argument is invalid.
// For WideCharToMultiByte, lpUsedDefaultChar (when given) is set to TRUE
// when a lone surrogate was replaced.
PLAT_COM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                     LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                     LPBOOL lpUsedDefaultChar);
PLAT_COM_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                                     LPWSTR lpWideCharStr, int cchWideChar);
#endif
