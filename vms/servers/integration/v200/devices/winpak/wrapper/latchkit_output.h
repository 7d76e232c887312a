#pragma once
// The library's diagnostics: one line each on standard output, flushed.

#include "plat_com_types.h"

#include <string>

namespace Latchkit {

// Writes the text and a line end with one write and flushes.
void writeLine(const std::string& text);

// An HRESULT as a signed decimal number (E_FAIL reads -2147467259).
inline std::string signedHr(HRESULT hr)
{
    return std::to_string(static_cast<int32_t>(hr));
}

} // namespace Latchkit
