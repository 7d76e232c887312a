#pragma once
// Shared helpers of the markup tests: capture of check reports and of log
// lines, conversions between buffers and texts, running the build host's
// Python and xmllint (which a Windows test program cannot start).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core_readfile.h"
#include "core_assert.h"
#include "core_guniquebuf.h"
#include "core_v2masterlogger.h"
#include "core_tempdir.h"
#include "plat_childprocess.h"

namespace MarkupTest {

struct Report {
    std::string condition;
    std::string file;
    int line = 0;
    int level = 0;
    std::string message;
};

inline std::vector<Report>& reports()
{
    static std::vector<Report> s_reports;
    return s_reports;
}

inline bool captureReport(const char* condition, const char* file, int line, int level, const std::string& message)
{
    reports().push_back(Report{condition ? condition : "", file ? file : "", line, level, message});
    return false;
}

inline std::vector<std::string>& lines()
{
    static std::vector<std::string> s_lines;
    return s_lines;
}

class LineSink : public NS_CORE::LogImpl {
public:
    void log(NS_CORE::LogType, uint32_t, const char* typeName, uint8_t, std::string_view text) override
    {
        lines().push_back(std::string(typeName ? typeName : "") + " " + std::string(text));
    }
};

// Captures check reports and sink lines for the duration of each test.
class Captured : public ::testing::Test {
protected:
    void SetUp() override
    {
        reports().clear();
        lines().clear();
        NS_CORE::Assert::setFailureHandler(&captureReport);
        NS_CORE::MasterLogger::setLogImpl(new LineSink);
    }
    void TearDown() override
    {
        NS_CORE::MasterLogger::setLogImpl(new NS_CORE::DefaultLogImpl);
        NS_CORE::Assert::setFailureHandler(&NS_CORE::Assert::failDefault);
    }
    static size_t reportCount() { return reports().size(); }
    static std::string lastMessage() { return reports().empty() ? std::string("<none>") : reports().back().message; }
    static bool anyLineContains(std::string_view needle)
    {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

inline std::string str(const GUniqueBuf& b)
{
    return b.data() ? std::string(reinterpret_cast<const char*>(b.data()), b.size()) : std::string();
}

inline GBufView view(const std::string& s)
{
    return GBufView(s.data(), s.size());
}

// A fresh folder for files of one test.
inline std::string tempDir()
{
    const std::string d = coretest::makeTempDir("/tmp/pw-markup-");
    return d.empty() ? std::string("/tmp") : d;
}

inline void writeFile(const std::string& path, std::string_view bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using coretest::readFile;

// Runs a command of the build host's shell; its standard output, and its exit
// code in status (-1 when it did not run or did not end normally).
inline std::string run(const std::string& command, int& status)
{
    std::string out;
    NS_PLAT::runHostCommand(command, out, status);
    return out;
}

// True when the build host's programs (python3, xmllint) can be run: not from
// a Windows program, for which they are the host's Linux programs.
inline bool hostToolsAvailable()
{
    std::string out;
    int status = 0;
    return NS_PLAT::runHostCommand("true", out, status);
}

// Skips the rest of the calling test where the host's programs cannot be run.
#define MARKUP_SKIP_WITHOUT_HOST_TOOLS()                                                                               \
    do {                                                                                                               \
        if (!::MarkupTest::hostToolsAvailable())                                                                       \
            GTEST_SKIP() << "needs the build host's python3 and xmllint, which a Windows program cannot start";        \
    } while (0)

// Runs a Python program (written to a file in dir) with /usr/bin/python3.
inline std::string python(const std::string& dir, const std::string& program, int& status)
{
    const std::string path = dir + "/prog.py";
    writeFile(path, program);
    return run("/usr/bin/python3 " + path, status);
}

} // namespace MarkupTest
