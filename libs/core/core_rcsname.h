#pragma once
// The build's version keyword, "$Name: <tag> $", and the names read from it.

#include <string>
#include <string_view>

namespace NS_CORE {

class RcsName {
public:
    static std::string_view keyword();
    // "$Name: x $" gives x; any other text is a check failure and comes back unchanged.
    static std::string toName(std::string_view keyword);
    // "$Name: release_x $" gives x; anything else gives toName(keyword).
    static std::string toVersion(std::string_view keyword);
    static std::string version() { return toVersion(keyword()); }
};

} // namespace NS_CORE
