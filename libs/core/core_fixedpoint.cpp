#include "core_fixedpoint.h"

namespace NS_CORE {

std::string FixedPoint::toString(int64_t v, int decimals)
{
    if (decimals < 0) decimals = 3;
    // The magnitude in 64 unsigned bits, so that the most negative value works.
    const uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const uint64_t whole = a / 1000;
    uint64_t frac = a % 1000;
    std::string fracText;
    if (decimals < 3) {
        for (int i = decimals; i < 3; ++i) frac /= 10;
        fracText = std::to_string(frac);
        if (fracText.size() < static_cast<size_t>(decimals))
            fracText.insert(0, static_cast<size_t>(decimals) - fracText.size(), '0');
    } else {
        // frac * 10^(decimals - 3) in a field of decimals digits: the three
        // digits of frac followed by zeros.
        fracText = std::to_string(frac);
        fracText.insert(0, 3 - fracText.size(), '0');
        fracText.append(static_cast<size_t>(decimals - 3), '0');
    }
    std::string out = v < 0 ? "-" : "";
    out += std::to_string(whole);
    out += '.';
    out += fracText;
    return out;
}

} // namespace NS_CORE
