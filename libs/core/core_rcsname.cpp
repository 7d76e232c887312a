#include "core_rcsname.h"

#include "core_assert.h"

#ifndef PORTWELL_BUILD_TAG
#define PORTWELL_BUILD_TAG "unknown"
#endif

namespace NS_CORE {

namespace {
constexpr std::string_view PREFIX = "$Name: ";
constexpr std::string_view RELEASE_PREFIX = "$Name: release_";
constexpr std::string_view SUFFIX = " $";
// With the tag "release_7" this is "$Name: release_7 $", from which toName gives "release_7" and
// toVersion gives "7".
constexpr char KEYWORD[] = "$Name: " PORTWELL_BUILD_TAG " $";
} // namespace

std::string_view RcsName::keyword()
{
    // The array size counts the terminating zero, which would otherwise break the suffix test.
    return std::string_view(KEYWORD, sizeof(KEYWORD) - 1);
}

std::string RcsName::toName(std::string_view kw)
{
    if (kw.starts_with(PREFIX) && kw.ends_with(SUFFIX)) {
        // "$Name: $": prefix and suffix share the blank; the tag is empty.
        if (kw.size() < PREFIX.size() + SUFFIX.size()) return std::string();
        return std::string(kw.substr(PREFIX.size(), kw.size() - PREFIX.size() - SUFFIX.size()));
    }
    CHECKF(false, std::string(kw));
    return std::string(kw);
}

std::string RcsName::toVersion(std::string_view kw)
{
    if (kw.size() >= RELEASE_PREFIX.size() + SUFFIX.size() && kw.starts_with(RELEASE_PREFIX) && kw.ends_with(SUFFIX))
        return std::string(kw.substr(RELEASE_PREFIX.size(), kw.size() - RELEASE_PREFIX.size() - SUFFIX.size()));
    return toName(kw);
}

} // namespace NS_CORE
