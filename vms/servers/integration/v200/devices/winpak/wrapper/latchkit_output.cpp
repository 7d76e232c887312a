/*
 * Sends text and line end in one fwrite, so concurrent lines stay whole.
 */
#include "latchkit_output.h"

#include <cstdio>

namespace Latchkit {

void writeLine(const std::string& text)
{
    std::string line = text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace Latchkit
