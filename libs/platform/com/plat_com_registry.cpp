// The file-backed registry, the registrar's key tables and the type-library
// registration keys.

#include "plat_com_registry.h"
#include "plat_com_registryscript.h"

#include "plat_com_interfaces.h"
#include "plat_com_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace NS_PLAT {

namespace {

// Keeps a registry of keys and values in one text file and answers COM lookups and registrations
// from it. Nothing is cached: a read loads and parses the whole file into a sorted tree, and a
// change goes through modify, which locks, loads, edits the tree and replaces the file. Public
// paths pass through canonical first, so the tree holds full root names, and it holds an entry for
// each ancestor of a key. Scripts and type libraries are applied as edits of that same tree, each
// in a single modify call. The last error text is shared by the whole process under a mutex.
constexpr const char* kMachine = "HKEY_LOCAL_MACHINE";
constexpr const char* kUser = "HKEY_CURRENT_USER";
// Starts with ';', so parse skips it like any other comment line.
constexpr const char* kHeader = "; Portwell registry 1";

// Folds ASCII letters only and ignores the locale, so the order of keys in the file is the same
// for every user; UTF-8 bytes pass unchanged.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Orders names without regard to ASCII case, so "Clsid" and "CLSID" are one map entry, which keeps
// the spelling it was first inserted with. A name sorts before its own extensions, which puts a
// parent key ahead of its subkeys.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            char x = lower(a[i]), y = lower(b[i]);
            if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
        return a.size() < b.size();
    }
};

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The values of one key; the default value is stored under the empty name. Subkeys are not held
// here: they are separate Tree entries with longer paths.
struct Key {
    std::map<std::string, RegistryKey::Value, CaseLess> values;
};
using Tree = std::map<std::string, Key, CaseLess>;

std::mutex g_errorMutex;
std::string g_lastError;
std::set<std::string> g_reported;

// The text replaces the last error even when it was printed before. g_reported is never emptied,
// so a problem that goes away and comes back with the same text is not printed again.
void reportError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_errorMutex);
    g_lastError = text;
    // One line per problem and process: every operation reads the file again.
    if (g_reported.insert(text).second) std::fprintf(stderr, "%s\n", text.c_str());
}

void clearError()
{
    std::lock_guard<std::mutex> lock(g_errorMutex);
    g_lastError.clear();
}

// "HKCU\Software\..." -> "HKEY_CURRENT_USER\Software\..." with empty
// segments dropped; "" for an unknown root or a name with a line break.
std::string canonical(std::string_view path, bool perUserClasses = false)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs once more when start equals the size, which handles a trailing backslash: the empty
    // last segment is dropped like those between doubled backslashes.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) return {};
    std::string out;
    std::string_view root = parts[0];
    if (equalNoCase(root, "HKLM") || equalNoCase(root, kMachine)) {
        out = kMachine;
    } else if (equalNoCase(root, "HKCU") || equalNoCase(root, kUser)) {
        out = kUser;
    } else if (equalNoCase(root, "HKCR") || equalNoCase(root, "HKEY_CLASSES_ROOT")) {
        // Classes-root is not a tree of its own: "HKCR\TypeLib" becomes
        // "HKEY_LOCAL_MACHINE\Software\Classes\TypeLib", or the same below HKEY_CURRENT_USER when
        // perUserClasses is set.
        out = std::string(perUserClasses ? kUser : kMachine) + "\\Software\\Classes";
    } else {
        return {};
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        // Key paths are written unescaped between brackets on one line, so a bracket or line break
        // inside a segment could not be read back.
        for (char c : parts[i])
            if (c == '\n' || c == '\r' || c == '[' || c == ']') return {};
        out += '\\';
        out += parts[i];
    }
    return out;
}

// True for the root itself and for what lies below it. The backslash test keeps "A\Bc" from
// counting as a subkey of "A\B"; root must therefore come without a trailing backslash.
bool isUnder(const std::string& key, const std::string& root)
{
    if (key.size() < root.size()) return false;
    if (!equalNoCase(std::string_view(key).substr(0, root.size()), root)) return false;
    return key.size() == root.size() || key[root.size()] == '\\';
}

// Keeps a name or value on one line of the file; unquote reverses it and knows exactly these four
// escapes, so a new one must be added to both.
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Parses a quoted text at s[pos] ('"'); advances pos past the closing quote.
bool unquote(const std::string& s, size_t& pos, std::string& out)
{
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= s.size()) return false;
            char e = s[pos++];
            if (e == 'n')
                out += '\n';
            else if (e == 'r')
                out += '\r';
            else if (e == '\\' || e == '"')
                out += e;
            else
                return false;
        } else {
            out += c;
        }
    }
    return false;
}

// Writes the keys in tree order, parents before subkeys, and the default value first as "@=",
// since the empty name sorts lowest. Comments and blank lines of a hand-edited file are not in the
// tree and so are lost at the next write.
std::string serialise(const Tree& tree)
{
    std::ostringstream os;
    os << kHeader << "\n";
    for (const auto& [path, key] : tree) {
        os << "\n[" << path << "]\n";
        for (const auto& [name, v] : key.values) {
            if (name.empty())
                os << "@=";
            else
                os << '"' << escape(name) << "\"=";
            if (v.isNumber) {
                // "dword:" and eight hexadecimal digits with the terminator take 15 bytes.
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", v.number);
                os << buf << "\n";
            } else {
                os << '"' << escape(v.text) << "\"\n";
            }
        }
    }
    return os.str();
}

// Stops at the first bad line and names it in error; the tree is then partly filled and the caller
// must drop it. A key that appears twice is merged, and a repeated value takes the later text.
bool parse(const std::string& text, Tree& tree, std::string& error)
{
    std::istringstream is(text);
    std::string line;
    int lineNo = 0;
    // Points into the tree; map entries do not move when others are inserted, so it stays valid
    // until the next key line.
    Key* current = nullptr;
    while (std::getline(is, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == ';' || line[b] == '#') continue;
        line = line.substr(b);
        if (line[0] == '[') {
            // Searches from the end, so a bracket inside the path stays part of it and canonical
            // refuses the line.
            size_t e = line.rfind(']');
            std::string path = e == std::string::npos ? std::string() : canonical(line.substr(1, e - 1));
            if (path.empty()) {
                error = "line " + std::to_string(lineNo) + ": malformed key";
                return false;
            }
            // Every ancestor exists as a key.
            for (size_t p = path.find('\\'); p != std::string::npos; p = path.find('\\', p + 1))
                tree[path.substr(0, p)];
            current = &tree[path];
            continue;
        }
        if (current == nullptr) {
            error = "line " + std::to_string(lineNo) + ": value outside a key";
            return false;
        }
        size_t pos = 0;
        std::string name;
        if (line[0] == '@') {
            pos = 1;
        } else if (!unquote(line, pos, name)) {
            error = "line " + std::to_string(lineNo) + ": malformed value name";
            return false;
        }
        if (pos >= line.size() || line[pos] != '=') {
            error = "line " + std::to_string(lineNo) + ": '=' expected";
            return false;
        }
        ++pos;
        RegistryKey::Value v;
        if (line.compare(pos, 6, "dword:") == 0) {
            // At most eight digits, so the number fits a DWORD. The text is kept in decimal beside
            // it for readers that ask only for text: "dword:0000000a" gives number 10 and text
            // "10".
            std::string hex = line.substr(pos + 6);
            char* end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(hex.c_str(), &end, 16);
            if (hex.empty() || hex.size() > 8 || errno != 0 || (end && *end != 0)) {
                error = "line " + std::to_string(lineNo) + ": malformed number";
                return false;
            }
            v.isNumber = true;
            v.number = static_cast<DWORD>(n);
            v.text = std::to_string(v.number);
        } else {
            // Nothing may follow the closing quote, not even a blank.
            if (!unquote(line, pos, v.text) || pos != line.size()) {
                error = "line " + std::to_string(lineNo) + ": malformed text value";
                return false;
            }
        }
        current->values[name] = std::move(v);
    }
    return true;
}

// Loads the registry file. False (and the error reported) when the file is
// refused or malformed; a missing file is an empty registry.
bool load(const std::string& path, Tree& tree)
{
    tree.clear();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use the descriptor, so they apply to the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Counts as success, so the first registration can start from an empty tree and create the
        // file.
        if (errno == ENOENT) {
            clearError();
            return true;
        }
        reportError("registry: cannot open '" + path + "': " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reportError("registry: '" + path + "' is not a regular file: refused");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        reportError("registry: '" + path + "' is owned by another user: refused, nothing loaded");
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reportError("registry: '" + path + "' (mode " + mode +
                    ") is group- or world-writable: refused, nothing loaded");
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            reportError("registry: cannot read '" + path + "': " + std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::string error;
    if (!parse(text, tree, error)) {
        tree.clear();
        reportError("registry: '" + path + "' " + error + ": refused, nothing loaded");
        return false;
    }
    clearError();
    return true;
}

// Writes a temporary file, flushes it and renames it over the old one, so a reader sees the old or
// the new content and not a mixture. The temporary lies in the same directory because rename
// cannot cross file systems. Its name holds only the process id, which is enough while modify's
// lock admits one writer at a time.
bool writeAtomically(const std::string& path, const std::string& text)
{
    std::filesystem::path p(path);
    std::filesystem::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        // Only a directory made here gets mode 0700; one that existed keeps its permissions.
        if (!ec) ::chmod(dir.c_str(), 0700);
    }
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        reportError("registry: cannot write '" + tmp + "': " + std::strerror(errno));
        return false;
    }
    ::fchmod(fd, 0600);
    size_t off = 0;
    while (off < text.size()) {
        // write may take fewer bytes than asked for, so the loop goes on from off until the whole
        // text is out.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            reportError("registry: cannot write '" + tmp + "': " + std::strerror(errno));
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        reportError("registry: cannot write '" + tmp + "': " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        reportError("registry: cannot replace '" + path + "': " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Runs a change on the registry: lock, load, change, write. The change
// answers S_OK (write), S_FALSE (nothing to write) or a failure.
template <class Fn>
HRESULT modify(Fn&& change)
{
    std::string path = ComRegistry::filePath();
    std::string lockPath = path + ".lock";
    {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::path(path).parent_path();
        if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            if (!ec) ::chmod(dir.c_str(), 0700);
        }
    }
    // The lock is a file of its own because writing replaces the registry file by rename; a lock
    // on that one would stay with the old file while the next process locked the new one. Readers
    // take no lock.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        reportError("registry: cannot open lock file '" + lockPath + "': " + std::strerror(errno));
        return E_ACCESSDENIED;
    }
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    Tree tree;
    HRESULT hr;
    if (!load(path, tree)) {
        hr = E_ACCESSDENIED;
    } else {
        hr = change(tree);
        if (hr == S_OK && !writeAtomically(path, serialise(tree))) hr = REGDB_E_WRITEREGDB;
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    // Callers that need to know that nothing changed must record it inside their change, as
    // deleteTree does.
    return hr == S_FALSE ? S_OK : hr;
}

// Creates what is missing and leaves existing keys and their values alone. For "R\A\B" the entries
// "R", "R\A" and "R\A\B" exist afterwards; classesSubkeys relies on the intermediate ones.
void ensureKey(Tree& tree, const std::string& path)
{
    for (size_t p = path.find('\\'); p != std::string::npos; p = path.find('\\', p + 1)) tree[path.substr(0, p)];
    tree[path];
}

// Removes the key and everything below it, and tells whether there was anything to remove.
bool eraseTree(Tree& tree, const std::string& path)
{
    bool any = tree.erase(path) > 0;
    std::string prefix = path + "\\";
    // The search starts at the path with its backslash, where the subkeys are contiguous. Starting
    // just after the key would meet neighbours such as "Foo.1", which sorts between "Foo" and
    // "Foo\X", and end the loop too early.
    for (auto it = tree.lower_bound(prefix); it != tree.end() && isUnder(it->first, path);) {
        it = tree.erase(it);
        any = true;
    }
    return any;
}

bool hasSubkeys(const Tree& tree, const std::string& path)
{
    auto it = tree.lower_bound(path + "\\");
    return it != tree.end() && isUnder(it->first, path) && it->first.size() > path.size();
}

// The classes-root key: the user's when it exists, else the machine's.
const Key* classesKey(const Tree& tree, std::string_view key)
{
    std::string sub(key);
    std::string user = canonical(std::string(kUser) + "\\Software\\Classes\\" + sub);
    std::string machine = canonical(std::string(kMachine) + "\\Software\\Classes\\" + sub);
    if (user.empty() || machine.empty()) return nullptr;
    if (auto it = tree.find(user); it != tree.end()) return &it->second;
    if (auto it = tree.find(machine); it != tree.end()) return &it->second;
    return nullptr;
}

using regscript::ScriptParser;

// Applies one script node and then its children. Delete removes the subtree and ignores the node's
// children, ForceRemove empties the subtree before it is rebuilt, and otherwise existing values
// that the script does not name stay.
void applyRegister(Tree& tree, const std::string& parent, const ScriptParser::Node& n)
{
    std::string path = parent + "\\" + n.name;
    if (n.flag == ScriptParser::Node::Delete) {
        eraseTree(tree, path);
        return;
    }
    if (n.flag == ScriptParser::Node::ForceRemove) eraseTree(tree, path);
    ensureKey(tree, path);
    Key& k = tree[path];
    if (n.hasDefault) k.values[""] = n.defaultValue;
    for (const auto& [name, v] : n.values) k.values[name] = v;
    for (const auto& c : n.children) applyRegister(tree, path, c);
}

// Undoes applyRegister. Delete nodes have nothing to undo, and ForceRemove takes the whole
// subtree, including what others added to it. NoRemove keeps the key and its values but still lets
// the children be removed.
void applyRemove(Tree& tree, const std::string& parent, const ScriptParser::Node& n)
{
    std::string path = parent + "\\" + n.name;
    if (n.flag == ScriptParser::Node::Delete) return;
    if (n.flag == ScriptParser::Node::ForceRemove) {
        eraseTree(tree, path);
        return;
    }
    // Children go first, so that the test for remaining subkeys at the end sees only those that
    // have to stay.
    for (const auto& c : n.children) applyRemove(tree, path, c);
    if (n.flag == ScriptParser::Node::NoRemove) return;
    auto it = tree.find(path);
    if (it == tree.end()) return;
    if (n.hasDefault) it->second.values.erase("");
    for (const auto& v : n.values) it->second.values.erase(v.first);
    // Keys that hold what the script did not write stay.
    if (!hasSubkeys(tree, path) && it->second.values.empty()) tree.erase(it);
}

// Both numbers are hexadecimal: version 10.2 becomes "a.2". QueryPathOfRegTypeLib builds the same
// text by itself, so the two formats must stay equal.
std::string versionKey(const TypeLibDesc& d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%x.%x", d.majorVersion, d.minorVersion);
    return buf;
}

std::string classesRoot(bool perUser)
{
    return std::string(perUser ? kUser : kMachine) + "\\Software\\Classes";
}

} // namespace

// ---------------------------------------------------------------------------
std::string ComRegistry::filePath()
{
    // A non-empty variable wins. Otherwise the file is found from the program's location, two
    // levels up: /opt/app/bin/tool gives /opt/app/settings/registry.reg.
    if (const char* env = std::getenv("PORTWELL_REGISTRY"); env != nullptr && *env != 0) return env;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink does not terminate the text, hence the explicit length. When it fails, the invented
    // "bin/x" is stripped again below, leaving the current directory's settings folder.
    std::filesystem::path exe = n > 0 ? std::filesystem::path(std::string(buf, static_cast<size_t>(n)))
                                      : std::filesystem::current_path() / "bin" / "x";
    return (exe.parent_path().parent_path() / "settings" / "registry.reg").string();
}

// Empty for a missing key, a missing value and an unreadable file alike; lastError tells the last
// case apart, since a successful load clears it.
std::optional<std::string> ComRegistry::classesValue(std::string_view key, std::string_view name)
{
    Tree tree;
    if (!load(filePath(), tree)) return std::nullopt;
    const Key* k = classesKey(tree, key);
    if (k == nullptr) return std::nullopt;
    auto it = k->values.find(std::string(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second.text;
}

bool ComRegistry::classesKeyExists(std::string_view key)
{
    Tree tree;
    if (!load(filePath(), tree)) return false;
    return classesKey(tree, key) != nullptr;
}

// The union of the user's and the machine's direct subkeys, sorted and without duplicates. The
// user's are inserted first, so their spelling is kept where both have the name.
std::vector<std::string> ComRegistry::classesSubkeys(std::string_view key)
{
    Tree tree;
    std::set<std::string, CaseLess> names;
    if (!load(filePath(), tree)) return {};
    for (const char* hive : {kUser, kMachine}) {
        std::string base = canonical(std::string(hive) + "\\Software\\Classes\\" + std::string(key));
        if (base.empty()) continue;
        for (auto it = tree.lower_bound(base + "\\"); it != tree.end() && isUnder(it->first, base); ++it) {
            std::string rest = it->first.substr(base.size() + 1);
            // The range covers all depths; a remainder with a backslash is a deeper key, whose
            // direct parent has an entry of its own.
            if (rest.find('\\') == std::string::npos) names.insert(rest);
        }
    }
    return {names.begin(), names.end()};
}

// Reads exactly the key named. A classes-root path means the machine's classes here, without the
// preference for the user's key that classesValue has.
std::optional<std::string> ComRegistry::value(std::string_view fullKey, std::string_view name)
{
    std::string path = canonical(fullKey);
    if (path.empty()) return std::nullopt;
    Tree tree;
    if (!load(filePath(), tree)) return std::nullopt;
    auto it = tree.find(path);
    if (it == tree.end()) return std::nullopt;
    auto v = it->second.values.find(std::string(name));
    if (v == it->second.values.end()) return std::nullopt;
    return v->second.text;
}

HRESULT ComRegistry::setValue(std::string_view fullKey, std::string_view name, std::string_view text)
{
    std::string path = canonical(fullKey);
    if (path.empty()) return E_INVALIDARG;
    return modify([&](Tree& tree) {
        ensureKey(tree, path);
        RegistryKey::Value v;
        v.text = std::string(text);
        tree[path].values[std::string(name)] = v;
        return S_OK;
    });
}

HRESULT ComRegistry::createKey(std::string_view fullKey)
{
    std::string path = canonical(fullKey);
    if (path.empty()) return E_INVALIDARG;
    return modify([&](Tree& tree) {
        ensureKey(tree, path);
        return S_OK;
    });
}

// Answers S_FALSE when the key did not exist, and the file is not rewritten then.
HRESULT ComRegistry::deleteTree(std::string_view fullKey)
{
    std::string path = canonical(fullKey);
    if (path.empty()) return E_INVALIDARG;
    bool found = false;
    HRESULT hr = modify([&](Tree& tree) {
        found = eraseTree(tree, path);
        return found ? S_OK : S_FALSE;
    });
    // modify turns S_FALSE into S_OK, so the flag brings it back. A failure also leaves found
    // false, which is why hr is tested first.
    if (SUCCEEDED(hr) && !found) return S_FALSE;
    return hr;
}

// The text is rebuilt from the parsed tree, so it shows full root names and no comments; out is
// untouched on failure.
HRESULT ComRegistry::dump(std::string& out)
{
    Tree tree;
    if (!load(filePath(), tree)) return E_ACCESSDENIED;
    out = serialise(tree);
    return S_OK;
}

std::string ComRegistry::lastError()
{
    std::lock_guard<std::mutex> lock(g_errorMutex);
    return g_lastError;
}

// The script is parsed and its roots resolved before the lock is taken, so an error in either
// changes nothing. All roots are then applied in one modify call, and the file receives the whole
// script's effect or none of it.
HRESULT ComRegistry::runScript(std::string_view script, const std::map<std::string, std::string>& replacements,
                               bool doRegister, bool perUser)
{
    ScriptParser parser(script, replacements);
    std::vector<ScriptParser::Root> roots;
    std::string error;
    if (!parser.parse(roots, error)) {
        reportError(error);
        return E_INVALIDARG;
    }
    // Runs parallel to roots: bases[i] is the full path under which the keys of roots[i] are
    // applied.
    std::vector<std::string> bases;
    for (const auto& r : roots) {
        std::string base = canonical(r.root, perUser);
        if (base.empty()) {
            reportError("registry script: unknown root key '" + r.root + "'");
            return E_INVALIDARG;
        }
        bases.push_back(base);
    }
    return modify([&](Tree& tree) {
        for (size_t i = 0; i < roots.size(); ++i) {
            for (const auto& k : roots[i].keys) {
                if (doRegister)
                    applyRegister(tree, bases[i], k);
                else
                    applyRemove(tree, bases[i], k);
            }
        }
        return S_OK;
    });
}

// Writes the library's path under its version and locale, for example "1.0\409\linux64" for locale
// 0x409, which is where QueryPathOfRegTypeLib looks. Other versions of the library are left in
// place.
HRESULT RegisterTypeLibDesc(const TypeLibDesc& d, const std::string& modulePath, bool perUser)
{
    std::string root = classesRoot(perUser);
    std::string lib = root + "\\TypeLib\\" + guidToString(d.libid);
    std::string ver = lib + "\\" + versionKey(d);
    char lcid[16];
    std::snprintf(lcid, sizeof lcid, "%x", d.lcid);
    std::string dir = std::filesystem::path(modulePath).parent_path().string();
    return modify([&](Tree& tree) {
        auto set = [&](const std::string& key, const std::string& name, const std::string& text) {
            ensureKey(tree, key);
            RegistryKey::Value v;
            v.text = text;
            tree[key].values[name] = v;
        };
        set(ver, "", d.name);
        set(ver + "\\" + lcid + "\\linux64", "", modulePath);
        set(ver + "\\FLAGS", "", "0");
        set(ver + "\\HELPDIR", "", dir);
        for (const auto& i : d.interfaces) {
            std::string key = root + "\\Interface\\" + guidToString(i.iid);
            // Clears what an earlier registration left under the interface, so only the entries
            // written below remain.
            eraseTree(tree, key);
            set(key, "", i.name);
            set(key + "\\ProxyStubClsid32", "", guidToString(CLSID_PSOAInterface));
            set(key + "\\TypeLib", "", guidToString(d.libid));
            set(key + "\\TypeLib", "Version", versionKey(d));
        }
        return S_OK;
    });
}

// Succeeds also when nothing was registered.
HRESULT UnRegisterTypeLibDesc(const TypeLibDesc& d, bool perUser)
{
    std::string root = classesRoot(perUser);
    std::string lib = root + "\\TypeLib\\" + guidToString(d.libid);
    std::string ver = lib + "\\" + versionKey(d);
    return modify([&](Tree& tree) {
        eraseTree(tree, ver);
        // The library's key is shared by its versions, so it goes only after the last of them.
        if (auto it = tree.find(lib); it != tree.end() && !hasSubkeys(tree, lib)) tree.erase(it);
        for (const auto& i : d.interfaces) eraseTree(tree, root + "\\Interface\\" + guidToString(i.iid));
        return S_OK;
    });
}

} // namespace NS_PLAT

// The lookup goes through the classes keys, so a path registered for the user comes before the
// machine's.
HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName)
{
    if (lpbstrPathName == nullptr) return E_INVALIDARG;
    *lpbstrPathName = nullptr;
    char ver[32], lc[16];
    std::snprintf(ver, sizeof ver, "%x.%x", wMaj, wMin);
    std::string base = "TypeLib\\" + NS_PLAT::guidToString(guid) + "\\" + ver + "\\";
    std::snprintf(lc, sizeof lc, "%x", lcid);
    auto path = NS_PLAT::ComRegistry::classesValue(base + lc + "\\linux64");
    // Falls back to the language-neutral entry: locale 0x409 is tried as "409" and then as "0".
    // For locale 0 the first lookup was already that one.
    if (!path && lcid != 0) path = NS_PLAT::ComRegistry::classesValue(base + "0\\linux64");
    if (!path) return TYPE_E_LIBNOTREGISTERED;
    *lpbstrPathName = NS_PLAT::utf8ToBstr(*path);
    return S_OK;
}
