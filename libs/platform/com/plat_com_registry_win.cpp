// The registry on Windows: the system's own, through the Win32 registry
// calls. Registry scripts write their keys there (HKCR as the machine's
// classes, or the user's with per-user registration); type libraries are
// registered from their files by oleaut32.

#include "plat_com_registry.h"
#include "plat_com_registryscript.h"

#include "plat_com_text.h"

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

// Declared by newer SDKs only; oleaut32 has both.
extern "C" HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
extern "C" HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid,
                                                   SYSKIND syskind);

namespace NS_PLAT {

namespace {

using regscript::equalNoCase;
using regscript::ScriptParser;

// The W calls of Win32 take UTF-16 and wchar_t is 16 bits wide on Windows, so the converted units
// are copied over one for one.
std::wstring wide(std::string_view text)
{
    const std::u16string u = utf8ToUtf16(text);
    return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

std::string narrow(const std::wstring& text)
{
    return utf16ToUtf8(std::wstring_view(text));
}

// A full path ("HKEY_LOCAL_MACHINE\...", "HKLM\...", "HKCU\...", "HKCR\..."
// with HKCR the machine's classes or, per user, the user's) as a root key and
// the path under it. False for an unknown root.
bool splitPath(std::string_view full, bool perUserClasses, HKEY& root, std::string& rest)
{
    // "HKCU\Software\X" gives cut 4, head "HKCU" and rest "Software\X". Without a backslash cut is
    // npos, so head takes the whole text and rest stays empty.
    const size_t cut = full.find('\\');
    const std::string_view head = full.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string() : std::string(full.substr(cut + 1));
    if (equalNoCase(head, "HKEY_LOCAL_MACHINE") || equalNoCase(head, "HKLM")) {
        root = HKEY_LOCAL_MACHINE;
    } else if (equalNoCase(head, "HKEY_CURRENT_USER") || equalNoCase(head, "HKCU")) {
        root = HKEY_CURRENT_USER;
    } else if (equalNoCase(head, "HKEY_CLASSES_ROOT") || equalNoCase(head, "HKCR")) {
        // Classes are addressed through the hive that holds them, so a write lands in a definite
        // place: "HKCR\CLSID" becomes "Software\Classes\CLSID" under the user's or the machine's
        // root. The other roots ignore perUserClasses.
        root = perUserClasses ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        rest = rest.empty() ? std::string("Software\\Classes") : "Software\\Classes\\" + rest;
    } else {
        // root is left untouched here although rest is already filled, so callers must test the
        // result before using either.
        return false;
    }
    return true;
}

// Win32 codes are folded into HRESULTs so that callers can use FAILED() throughout:
// ERROR_ACCESS_DENIED (5) becomes 0x80070005, which is E_ACCESSDENIED.
HRESULT fromWin32(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Yields nothing when the key cannot be opened, the value is missing, or its type is neither a
// string nor a DWORD.
std::optional<std::string> readValue(HKEY root, const std::string& path, std::string_view name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(path).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    const std::wstring valueName = wide(name);
    DWORD type = 0, size = 0;
    std::optional<std::string> out;
    // The first query passes no buffer and only learns the size in bytes. If the value grows
    // before the second query, that one fails and the value reads as absent.
    if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        // The extra wchar_t keeps the buffer non-empty even for a value of zero bytes.
        std::vector<BYTE> data(size + sizeof(wchar_t));
        if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            if (type == REG_SZ || type == REG_EXPAND_SZ) {
                // The size is in bytes and usually counts a terminator, though the registry does
                // not enforce one: "Text" stored as 10 bytes gives 5 units, trimmed to 4 below.
                // Environment references in REG_EXPAND_SZ text are returned unexpanded.
                std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
                while (!text.empty() && text.back() == L'\0') text.pop_back();
                out = narrow(text);
            } else if (type == REG_DWORD && size == sizeof(DWORD)) {
                // Numbers come back as decimal text, so a DWORD of 0x10 reads as "16".
                out = std::to_string(*reinterpret_cast<const DWORD*>(data.data()));
            }
        }
    }
    RegCloseKey(key);
    return out;
}

// A key that exists but cannot be opened for reading counts as missing.
bool keyExists(HKEY root, const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The key must be open for writing and stays the caller's to close. An empty name writes the key's
// default value.
HRESULT writeValue(HKEY key, const std::string& name, const RegistryKey::Value& value)
{
    const std::wstring valueName = wide(name);
    if (value.isNumber) {
        const DWORD number = value.number;
        return fromWin32(RegSetValueExW(key, valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                        sizeof number));
    }
    const std::wstring text = wide(value.text);
    // The registry wants the size in bytes with the terminator included: "Text" is (4 + 1) * 2 =
    // 10.
    return fromWin32(RegSetValueExW(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
}

// Deletes a key with its subtree; a missing key is no failure.
HRESULT deleteKeyTree(HKEY root, const std::string& path)
{
    // With a subkey named, the key itself goes too.
    const LSTATUS status = RegDeleteTreeW(root, wide(path).c_str());
    // S_FALSE is a success code, so FAILED() passes it, yet deleteTree can still report that there
    // was nothing to delete.
    if (status == ERROR_FILE_NOT_FOUND) return S_FALSE;
    return fromWin32(status);
}

// Works from the top down: a key is created and filled before its children, and the first failure
// stops the rest of the branch.
HRESULT applyRegister(HKEY root, const std::string& parent, const ScriptParser::Node& n)
{
    // parent is empty when the script's root is a bare hive; joining then would put a backslash in
    // front of the name.
    const std::string path = parent.empty() ? n.name : parent + "\\" + n.name;
    // The node's values and children are ignored. S_FALSE is turned into S_OK, as a key that was
    // already gone is the wanted outcome.
    if (n.flag == ScriptParser::Node::Delete) {
        const HRESULT hr = deleteKeyTree(root, path);
        return FAILED(hr) ? hr : S_OK;
    }
    // The old subtree must go before the key is created, otherwise values and subkeys the script
    // does not list would survive.
    if (n.flag == ScriptParser::Node::ForceRemove) {
        const HRESULT hr = deleteKeyTree(root, path);
        if (FAILED(hr)) return hr;
    }
    HKEY key = nullptr;
    // An existing key is opened rather than replaced, so without ForceRemove the values the script
    // does not name are kept. Missing parent keys are created as well.
    HRESULT hr = fromWin32(RegCreateKeyExW(root, wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_READ | KEY_WRITE, nullptr, &key, nullptr));
    if (FAILED(hr)) return hr;
    if (n.hasDefault) hr = writeValue(key, "", n.defaultValue);
    for (const auto& [name, value] : n.values)
        if (SUCCEEDED(hr)) hr = writeValue(key, name, value);
    // Children are reached by their full path from root, so this handle is not needed for them and
    // the recursion holds no open handles.
    RegCloseKey(key);
    for (const auto& child : n.children)
        if (SUCCEEDED(hr)) hr = applyRegister(root, path, child);
    return hr;
}

// Works from the bottom up, since RegDeleteKeyW refuses a key that still has subkeys. Unlike
// applyRegister it carries on after a failure and returns the first one.
HRESULT applyRemove(HKEY root, const std::string& parent, const ScriptParser::Node& n)
{
    const std::string path = parent.empty() ? n.name : parent + "\\" + n.name;
    // Registration creates nothing for such a node, so there is nothing to take back.
    if (n.flag == ScriptParser::Node::Delete) return S_OK;
    // The whole subtree belongs to the script, so it goes in one call without visiting the
    // children.
    if (n.flag == ScriptParser::Node::ForceRemove) {
        const HRESULT hr = deleteKeyTree(root, path);
        return FAILED(hr) ? hr : S_OK;
    }
    HRESULT hr = S_OK;
    for (const auto& child : n.children) {
        const HRESULT h = applyRemove(root, path, child);
        if (SUCCEEDED(hr) && FAILED(h)) hr = h;
    }
    // Comes after the loop because the children of a NoRemove key are still removed; the key and
    // its own values stay.
    if (n.flag == ScriptParser::Node::NoRemove) return hr;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(path).c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return hr;
    // The results are ignored because a value may already be gone; the count below decides whether
    // the key can go.
    if (n.hasDefault) RegDeleteValueW(key, L"");
    for (const auto& value : n.values) RegDeleteValueW(key, wide(value.first).c_str());
    DWORD subkeys = 0, values = 0;
    const bool empty = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                        nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       subkeys == 0 && values == 0;
    RegCloseKey(key);
    // Keys that hold what the script did not write stay.
    if (empty) {
        const HRESULT h = fromWin32(RegDeleteKeyW(root, wide(path).c_str()));
        if (SUCCEEDED(hr) && FAILED(h)) hr = h;
    }
    return hr;
}

// Set only by runScript, for a script that does not parse or names an unknown root. Failures of
// the registry calls themselves show only in the HRESULT.
std::string g_lastError;

} // namespace

std::string ComRegistry::filePath()
{
    return std::string();
}

std::optional<std::string> ComRegistry::classesValue(std::string_view key, std::string_view name)
{
    const std::string path = "Software\\Classes\\" + std::string(key);
    // The user's key hides the machine's key as a whole: if it exists but lacks the named value,
    // the result is empty and the machine's value is not consulted.
    if (keyExists(HKEY_CURRENT_USER, path)) return readValue(HKEY_CURRENT_USER, path, name);
    return readValue(HKEY_LOCAL_MACHINE, path, name);
}

bool ComRegistry::classesKeyExists(std::string_view key)
{
    const std::string path = "Software\\Classes\\" + std::string(key);
    return keyExists(HKEY_CURRENT_USER, path) || keyExists(HKEY_LOCAL_MACHINE, path);
}

std::vector<std::string> ComRegistry::classesSubkeys(std::string_view key)
{
    std::vector<std::string> out;
    HKEY handle = nullptr;
    // Here the system's own merged view is used, so a subkey present in both hives is listed once.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, wide(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return out;
    // Key names have at most 255 characters, which leaves room for the terminator.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites size with the length of the name, so the capacity must be set again
        // on every pass.
        DWORD size = 256;
        if (RegEnumKeyExW(handle, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.push_back(narrow(std::wstring(name, size)));
    }
    RegCloseKey(handle);
    return out;
}

std::optional<std::string> ComRegistry::value(std::string_view fullKey, std::string_view name)
{
    HKEY root = nullptr;
    std::string path;
    if (!splitPath(fullKey, false, root, path)) return std::nullopt;
    return readValue(root, path, name);
}

HRESULT ComRegistry::setValue(std::string_view fullKey, std::string_view name, std::string_view text)
{
    HKEY root = nullptr;
    std::string path;
    if (!splitPath(fullKey, false, root, path)) return E_INVALIDARG;
    HKEY key = nullptr;
    HRESULT hr = fromWin32(RegCreateKeyExW(root, wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                           nullptr, &key, nullptr));
    if (FAILED(hr)) return hr;
    RegistryKey::Value value;
    // isNumber stays false, so the text is stored as REG_SZ even if it looks like a number.
    value.text = std::string(text);
    hr = writeValue(key, std::string(name), value);
    RegCloseKey(key);
    return hr;
}

HRESULT ComRegistry::createKey(std::string_view fullKey)
{
    HKEY root = nullptr;
    std::string path;
    if (!splitPath(fullKey, false, root, path)) return E_INVALIDARG;
    HKEY key = nullptr;
    const HRESULT hr = fromWin32(RegCreateKeyExW(root, wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_WRITE, nullptr, &key, nullptr));
    if (SUCCEEDED(hr)) RegCloseKey(key);
    return hr;
}

HRESULT ComRegistry::deleteTree(std::string_view fullKey)
{
    HKEY root = nullptr;
    std::string path;
    // A bare root such as "HKLM" gives an empty path and is refused, as the delete would then
    // apply to the root itself.
    if (!splitPath(fullKey, false, root, path) || path.empty()) return E_INVALIDARG;
    return deleteKeyTree(root, path);
}

HRESULT ComRegistry::dump(std::string& out)
{
    // The system's registry is far too large to print whole: reg.exe reads it.
    out.clear();
    return E_NOTIMPL;
}

std::string ComRegistry::lastError()
{
    return g_lastError;
}

HRESULT ComRegistry::runScript(std::string_view script, const std::map<std::string, std::string>& replacements,
                               bool doRegister, bool perUser)
{
    ScriptParser parser(script, replacements);
    std::vector<ScriptParser::Root> roots;
    std::string error;
    // The whole script is parsed before the registry is touched, so a syntax error changes
    // nothing.
    if (!parser.parse(roots, error)) {
        g_lastError = error;
        return E_INVALIDARG;
    }
    // One entry per element of roots, in the same order. All roots are resolved before the first
    // write, so an unknown root in the last block also keeps the first block from being applied.
    std::vector<std::pair<HKEY, std::string>> bases;
    for (const auto& r : roots) {
        HKEY root = nullptr;
        std::string path;
        if (!splitPath(r.root, perUser, root, path)) {
            g_lastError = "registry script: unknown root key '" + r.root + "'";
            return E_INVALIDARG;
        }
        bases.emplace_back(root, path);
    }
    g_lastError.clear();
    HRESULT hr = S_OK;
    for (size_t i = 0; i < roots.size(); ++i) {
        for (const auto& k : roots[i].keys) {
            const HRESULT h = doRegister ? applyRegister(bases[i].first, bases[i].second, k)
                                         : applyRemove(bases[i].first, bases[i].second, k);
            if (SUCCEEDED(hr) && FAILED(h)) hr = h;
            // Registration ends at the first failure, while removal goes on to clear as much as it
            // can and still answers the first error.
            if (doRegister && FAILED(hr)) return hr;
        }
    }
    return hr;
}

HRESULT RegisterTypeLibDesc(const TypeLibDesc& desc, const std::string& modulePath, bool perUser)
{
    std::wstring path = wide(modulePath);
    ITypeLib* library = nullptr;
    // REGKIND_NONE loads the library without registering it, so nothing is written before its
    // identity has been checked.
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = library->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
        // The file must hold the library the description names.
        if (attr->guid != desc.libid || attr->wMajorVerNum != desc.majorVersion ||
            attr->wMinorVerNum != desc.minorVersion)
            hr = TYPE_E_LIBNOTREGISTERED;
        // The attributes belong to the library and must be handed back before it is released.
        library->ReleaseTLibAttr(attr);
    }
    if (SUCCEEDED(hr)) {
        // "C:\app\bin\x.dll" gives "C:\app\bin"; a path without a separator gives an empty folder.
        std::wstring folder =
            path.substr(0, path.find_last_of(L"\\/") == std::wstring::npos ? 0 : path.find_last_of(L"\\/"));
        hr = perUser ? RegisterTypeLibForUser(library, path.data(), folder.data())
                     : RegisterTypeLib(library, path.data(), folder.data());
    }
    library->Release();
    return hr;
}

HRESULT UnRegisterTypeLibDesc(const TypeLibDesc& desc, bool perUser)
{
    // Works from the description alone, so the library's file need not exist any more. perUser
    // must match the registration, as it selects the hive.
    return perUser ? UnRegisterTypeLibForUser(desc.libid, desc.majorVersion, desc.minorVersion, desc.lcid, SYS_WIN64)
                   : UnRegisterTypeLib(desc.libid, desc.majorVersion, desc.minorVersion, desc.lcid, SYS_WIN64);
}

} // namespace NS_PLAT
