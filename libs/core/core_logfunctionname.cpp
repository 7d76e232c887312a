// Function and class names of log lines, from the compiler's pretty function
// text ("virtual void NS_COM::PayloadConnection::setDown(int)" reads
// "COM::PayloadConnection::setDown"). Each call site normalises its text once
// and keeps the result, so the names are interned for the whole process.

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core_v2masterlogger.h"

namespace NS_CORE {

namespace {

bool isIdentChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The qualified name: return type, "static"/"virtual" and the argument list
// dropped; a lambda's text is cut at its enclosing function's argument list.
std::string_view qualifiedName(std::string_view s)
{
    size_t start = 0; // first character of the name
    size_t argList = s.size();
    int angle = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (angle == 0 && c == 'o' && s.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentChar(s[i - 1])) &&
            (i + 8 >= s.size() || !isIdentChar(s[i + 8]) || s[i + 8] == ' ')) {
            // The operator's own characters ('(' of "operator()", '<' of "operator<<") are part of the name.
            size_t j = i + 8;
            if (s.compare(j, 2, "()") == 0) j += 2;
            while (j < s.size() && s[j] != '(') ++j;
            argList = j;
            break;
        }
        if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        else if (angle == 0 && c == ' ')
            start = i + 1;
        else if (angle == 0 && c == '(') {
            if (i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&')) {
                // "void (* NS_X::f(int))(int)": a function returning a function pointer.
                start = i + 2;
                ++i;
                continue;
            }
            argList = i;
            break;
        }
    }
    if (start > argList) start = argList;
    std::string_view name = s.substr(start, argList - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name.substr(0, 3) == "NS_") name.remove_prefix(3);
    return name;
}

// Position of the last "::" outside template brackets, or npos.
size_t lastScope(std::string_view name)
{
    size_t found = std::string_view::npos;
    int angle = 0;
    for (size_t i = 0; i + 1 < name.size(); ++i) {
        const char c = name[i];
        if (c == 'o' && name.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentChar(name[i - 1]))) break;
        if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        else if (angle == 0 && c == ':' && name[i + 1] == ':') {
            found = i;
            ++i;
        }
    }
    return found;
}

std::string_view intern(std::string_view text)
{
    static std::mutex* s_mutex = new std::mutex();
    static auto* s_names = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> lock(*s_mutex);
    return *s_names->emplace(text).first;
}

} // namespace

std::string_view LogFunctionName(const char* prettyFunction)
{
    if (!prettyFunction) return intern(std::string_view());
    return intern(qualifiedName(prettyFunction));
}

std::string_view LogClassName(const char* prettyFunction)
{
    if (!prettyFunction) return intern(std::string_view());
    std::string_view name = qualifiedName(prettyFunction);
    const size_t pos = lastScope(name);
    if (pos == std::string_view::npos) return intern(name);
    return intern(name.substr(0, pos));
}

} // namespace NS_CORE
