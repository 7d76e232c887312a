#pragma once
// Test helper: the whole content of a file ("" when it cannot be read).

#include <fstream>
#include <sstream>
#include <string>

namespace coretest {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace coretest
