#pragma once
// The registry: a tree of keys with named string and number values. On
// Windows it is the system's registry (the calls below go to the Win32
// registry, dump() answers E_NOTIMPL, type libraries are registered from
// their files by oleaut32). On Linux it is kept in one file (format in
// README.md), as follows.
//
// The file is named by the environment variable PORTWELL_REGISTRY, else it is
// "settings/registry.reg" in the installation folder (the parent of the
// executable's "bin" folder). Because it names code that gets loaded into the
// process, a file that is group- or world-writable or owned by another user
// is refused: one error line on standard error, nothing loaded, every read
// finds nothing and every write fails with E_ACCESSDENIED.
//
// Two hives: the machine's ("HKEY_LOCAL_MACHINE") and the user's
// ("HKEY_CURRENT_USER"). The classes root ("HKEY_CLASSES_ROOT", used to find
// COM classes) is a view of "Software\Classes" of both, the user's key taking
// precedence over the machine's key of the same path.
//
// Every operation reads the file afresh; writes replace it atomically (a
// new file of mode 0600 renamed over the old one), under a lock file
// "<file>.lock" so that concurrent writers do not lose each other's keys.

#include "plat_com_types.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NS_PLAT {

// A parsed registry file.
struct RegistryKey {
    // Values by name; "" is the key's default value. Numbers are kept in
    // their text form with isNumber set.
    struct Value {
        std::string text;
        bool isNumber = false;
        DWORD number = 0;
    };
    std::map<std::string, Value> values; // compared without regard to case
};

class ComRegistry {
public:
    // The file in use (PORTWELL_REGISTRY or the default).
    PLAT_COM_API static std::string filePath();

    // The classes root (user over machine). Key paths use '\' between names,
    // compared without regard to case; name "" is the default value.
    PLAT_COM_API static std::optional<std::string> classesValue(std::string_view key, std::string_view name = {});
    PLAT_COM_API static bool classesKeyExists(std::string_view key);
    // Names of the immediate subkeys of a classes-root key.
    PLAT_COM_API static std::vector<std::string> classesSubkeys(std::string_view key);

    // Full paths ("HKEY_CURRENT_USER\Software\Classes\..."; the short roots
    // HKLM, HKCU and HKCR are accepted, HKCR meaning the machine's classes).
    PLAT_COM_API static std::optional<std::string> value(std::string_view fullKey, std::string_view name = {});
    PLAT_COM_API static HRESULT setValue(std::string_view fullKey, std::string_view name, std::string_view text);
    PLAT_COM_API static HRESULT createKey(std::string_view fullKey);
    // Deletes a key and everything under it; S_FALSE when it did not exist.
    PLAT_COM_API static HRESULT deleteTree(std::string_view fullKey);

    // The whole registry as text, keys sorted (the file format).
    PLAT_COM_API static HRESULT dump(std::string& out);
    // The file's problem when it is refused or malformed ("" when none).
    PLAT_COM_API static std::string lastError();

    // Registry scripts: a key table in the registrar syntax (README.md):
    //   HKCR
    //   {
    //     NoRemove CLSID
    //     {
    //       ForceRemove {GUID} = s 'Text'
    //       {
    //         InprocServer32 = s '%MODULE%'
    //         {
    //           val ThreadingModel = s 'Apartment'
    //         }
    //       }
    //     }
    //   }
    // Registration writes the keys and values (a ForceRemove key is deleted
    // with its subtree first); removal deletes every key of the table, except
    // NoRemove keys, which are only descended into. "%NAME%" is replaced from
    // `replacements` (keys without the percent signs, e.g. "MODULE"); "%%" is
    // a percent sign. With perUser, HKCR means the user's classes.
    // All changes of one script are written at once; a syntax error or an
    // unknown replacement changes nothing and answers E_INVALIDARG.
    PLAT_COM_API static HRESULT runScript(std::string_view script,
                                          const std::map<std::string, std::string>& replacements, bool doRegister,
                                          bool perUser);
};

// Type-library registration keys. There is no type-library file on this
// platform: a library is described by this record.
struct TypeLibInterface {
    IID iid;
    std::string name;
};
struct TypeLibDesc {
    GUID libid;
    std::string name; // default value of the version key
    WORD majorVersion = 1;
    WORD minorVersion = 0;
    LCID lcid = 0;
    std::vector<TypeLibInterface> interfaces; // dual interfaces it declares
};

// Writes TypeLib\{libid}\<major>.<minor> (name), \<lcid hex>\linux64 (path),
// \FLAGS ("0"), \HELPDIR (the path's folder) and, for each interface,
// Interface\{iid} (name) with ProxyStubClsid32 and TypeLib (+ "Version").
// On Windows the path names the type library's file (a .tlb, or a module
// whose type library is its resource 1), which must hold the library of the
// description; oleaut32 writes its keys (per user: RegisterTypeLibForUser).
PLAT_COM_API HRESULT RegisterTypeLibDesc(const TypeLibDesc& desc, const std::string& modulePath, bool perUser);
// Removes the version key and the interface keys (and the library key when
// no version remains).
PLAT_COM_API HRESULT UnRegisterTypeLibDesc(const TypeLibDesc& desc, bool perUser);

} // namespace NS_PLAT

#if !defined(_WIN32)
// The registered path of a type library (classes root, user over machine);
// TYPE_E_LIBNOTREGISTERED when the version is not registered.
PLAT_COM_API HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName);
#endif
