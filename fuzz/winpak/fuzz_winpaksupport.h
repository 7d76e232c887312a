#pragma once
// Shared parts of the WinPak fuzz targets.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "plat_com_runtime.h"

namespace fuzzwinpak {

// A text taken from the input: a length byte (0 for a null string), then up
// to that many UTF-16 units.
inline BSTR text(fuzzsupport::Reader& in)
{
    const uint8_t kind = in.u8();
    if (kind == 0) return nullptr;
    std::u16string units;
    for (uint8_t i = 0; i < kind && in.left() > 0; ++i) units.push_back(static_cast<char16_t>(in.u16()));
    return SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
}

} // namespace fuzzwinpak
