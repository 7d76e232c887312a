#pragma once
// Fixed-point texts of values counted in thousandths.

#include <cstdint>
#include <string>

namespace NS_CORE {

class FixedPoint {
public:
    // toString(-1234, 2) == "-1.23"; decimals < 0 counts as 3; decimals 0
    // still prints a point and a single 0.
    static std::string toString(int64_t thousandths, int decimals);
};

} // namespace NS_CORE
