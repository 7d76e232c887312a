#pragma once
// Reads the facts a type library's IDL file fixes (identifiers, the order of
// an interface's methods, the DISPIDs of a dispatch interface's methods), so
// that tests can compare them with the C++ declarations of the same
// interfaces.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace accwtest {

struct IdlMethod {
    std::string name;
    long dispid = -1; // -1 without an id() attribute
};

struct IdlItem {
    std::string kind; // "library", "interface", "dispinterface", "coclass", "struct"
    std::string name;
    std::string uuid; // upper case, in braces
    std::vector<IdlMethod> methods;
};

// Every library, interface, dispatch interface, class and record of an IDL text, by
// name. Comments are skipped; forward declarations ("interface X;") are not
// items.
inline std::map<std::string, IdlItem> readIdl(const std::string& source)
{
    // Without comments.
    std::string text;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source.compare(i, 2, "//") == 0) {
            while (i < source.size() && source[i] != '\n') ++i;
        } else if (source.compare(i, 2, "/*") == 0) {
            const size_t end = source.find("*/", i + 2);
            i = end == std::string::npos ? source.size() : end + 1;
            continue;
        }
        if (i < source.size()) text += source[i];
    }

    std::map<std::string, IdlItem> items;
    std::string pendingUuid;
    long pendingId = -1;
    IdlItem* open = nullptr; // the interface whose body is being read
    int depth = 0, openDepth = -1;
    size_t i = 0;
    auto word = [&](size_t at) {
        size_t end = at;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        return text.substr(at, end - at);
    };
    auto skipSpace = [&](size_t at) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        return at;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{') {
            ++depth;
            ++i;
            continue;
        }
        if (c == '}') {
            if (depth == openDepth) {
                open = nullptr;
                openDepth = -1;
            }
            --depth;
            ++i;
            continue;
        }
        if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
            ++i;
            continue;
        }
        const std::string w = word(i);
        size_t next = i + w.size();
        if (w == "uuid" && text[skipSpace(next)] == '(') {
            const size_t from = skipSpace(next) + 1;
            const size_t to = text.find(')', from);
            pendingUuid = "{";
            for (size_t k = from; k < to; ++k)
                if (!std::isspace(static_cast<unsigned char>(text[k])))
                    pendingUuid += static_cast<char>(std::toupper(static_cast<unsigned char>(text[k])));
            pendingUuid += "}";
            i = to + 1;
            continue;
        }
        if (w == "id" && text[skipSpace(next)] == '(') {
            const size_t from = skipSpace(next) + 1;
            pendingId = std::strtol(text.c_str() + from, nullptr, 0);
            i = text.find(')', from) + 1;
            continue;
        }
        if (w == "library" || w == "interface" || w == "dispinterface" || w == "coclass" || w == "struct") {
            const size_t at = skipSpace(next);
            const std::string name = word(at);
            size_t after = skipSpace(at + name.size());
            if (open == nullptr && !name.empty() && after < text.size() && text[after] != ';') {
                IdlItem item{w, name, pendingUuid, {}};
                items[name] = item;
                if (w == "interface" || w == "dispinterface") {
                    open = &items[name];
                    openDepth = depth + 1;
                }
            }
            pendingUuid.clear();
            pendingId = -1;
            i = at + name.size();
            continue;
        }
        // A method: a return type followed by a name and its parameters.
        if (open != nullptr && depth == openDepth && (w == "HRESULT" || w == "void")) {
            const size_t at = skipSpace(next);
            const std::string name = word(at);
            if (!name.empty() && text[skipSpace(at + name.size())] == '(') {
                open->methods.push_back({name, pendingId});
                pendingId = -1;
                i = text.find(';', at);
                continue;
            }
        }
        i = next;
    }
    return items;
}

// The position of a virtual method in its class's method table, from a
// pointer to it (the C++ ABI of both systems' compilers stores a virtual
// method's table offset plus one).
template <class Fn>
size_t methodPosition(Fn fn)
{
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep{};
    static_assert(sizeof(Fn) == sizeof(Rep), "a pointer to a member function holds a pointer and an adjustment");
    std::memcpy(&rep, &fn, sizeof rep);
    if ((rep.ptr & 1) == 0) return SIZE_MAX; // not virtual
    return (rep.ptr - 1) / sizeof(void*);
}

} // namespace accwtest
