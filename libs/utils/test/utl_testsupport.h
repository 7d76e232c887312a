#pragma once
// Test helpers of the file logger's tests: a fresh folder, whether a path
// exists, a text cut into lines and one line logged.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core_tempdir.h"
#include "plat_file.h"
#include "utl_filelogger.h"

namespace utltest {

// A new folder below base (the test's temporary folder by default).
inline std::string makeTempDir(const std::string& base = ::testing::TempDir())
{
    std::string dir = coretest::makeTempDir(base + "/pw-filelogger-");
    EXPECT_FALSE(dir.empty());
    return dir;
}

inline bool exists(const std::string& path)
{
    return NS_PLAT::pathExists(path.c_str());
}

// The lines of s without their line ends; a last line without one counts.
inline std::vector<std::string> splitLines(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\n') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

inline void logText(NS_UTL::FileLogger& logger, std::string_view text)
{
    logger.log(NS_CORE::INFO, 0, "INFO", 4, text);
}

} // namespace utltest
