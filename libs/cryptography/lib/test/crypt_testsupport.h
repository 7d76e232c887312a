#pragma once
// Shared helpers of the cryptography tests: capture of log lines and of check
// reports, hex conversion, and running the openssl command line and python.

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core_readfile.h"
#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "core_tempdir.h"
#include "core_guniquebuf.h"
#include "plat_childprocess.h"

namespace crypttest {

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;  // "TYPE text"
    std::vector<std::string> checks; // "cond@file: message"
};

// A static inside an inline function is one object for the whole program, so every source file
// including this header shares the same store.
inline Captured& captured()
{
    static Captured c;
    return c;
}

class CaptureSink : public NS_CORE::LogImpl {
public:
    void log(NS_CORE::LogType, uint32_t, const char* typeName, uint8_t, std::string_view text) override
    {
        std::lock_guard<std::mutex> lock(captured().mutex);
        captured().lines.push_back(std::string(typeName) + " " + std::string(text));
    }
};

// Records the failure and returns instead of aborting, so a test can provoke a failed check on
// purpose and count it afterwards.
inline bool captureFailure(const char* cond, const char* file, int, int, const std::string& msg)
{
    std::lock_guard<std::mutex> lock(captured().mutex);
    captured().checks.push_back(std::string(cond) + "@" + file + ": " + msg);
    return false;
}

// Installs the capturing sink and failure handler (once per program).
inline void install()
{
    static bool done = false;
    if (done) return;
    done = true;
    NS_CORE::MasterLogger::setLogImpl(new CaptureSink);
    NS_CORE::Assert::setFailureHandler(&captureFailure);
}

inline void clear()
{
    // Must come before the lock and before the code under test runs; anything logged earlier does
    // not reach the store.
    install();
    std::lock_guard<std::mutex> lock(captured().mutex);
    captured().lines.clear();
    captured().checks.clear();
}

// Returns a copy made under the lock, so callers can walk the result while other threads keep
// logging.
inline std::vector<std::string> lines()
{
    std::lock_guard<std::mutex> lock(captured().mutex);
    return captured().lines;
}

inline std::vector<std::string> checks()
{
    std::lock_guard<std::mutex> lock(captured().mutex);
    return captured().checks;
}

inline bool hasLine(const std::string& part)
{
    for (const auto& l : lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

inline std::string hex(const uint8_t* p, size_t n)
{
    static const char h[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xaf gives index 10, then 15, and so "af".
        s.push_back(h[p[i] >> 4]);
        s.push_back(h[p[i] & 15]);
    }
    return s;
}

inline std::string hex(const GUniqueBuf& b)
{
    return hex(b.data(), b.size());
}
inline std::string hex(GBufView b)
{
    return hex(b.data(), b.size());
}

inline std::vector<uint8_t> unhex(const std::string& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string unhex_str(const std::string& s)
{
    const auto v = unhex(s);
    return std::string(v.begin(), v.end());
}

inline std::string text(const GUniqueBuf& b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// True when the build host's openssl and python3 can be run (not from a
// Windows test program).
inline bool hostToolsAvailable()
{
    std::string out;
    int rc = 0;
    return NS_PLAT::runHostCommand("true", out, rc);
}

// Skips the calling test where the host's openssl and python3 cannot be run.
#define CRYPT_SKIP_WITHOUT_HOST_TOOLS()                                                                                \
    do {                                                                                                               \
        if (!::crypttest::hostToolsAvailable())                                                                        \
            GTEST_SKIP() << "needs the build host's openssl and python3, which a "                                     \
                            "Windows program cannot start";                                                            \
    } while (0)

// Runs a shell command, returns its standard output; rc receives the exit code.
inline std::string run(const std::string& command, int* rc = nullptr)
{
    std::string out;
    int code = -1;
    NS_PLAT::runHostCommand(command, out, code);
    if (rc) *rc = code;
    return out;
}

inline void writeFile(const std::string& path, const void* data, size_t n)
{
    // The stream closes when the function returns, so the data is flushed before a command is
    // started on the file.
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

using coretest::readFile;

// A private scratch folder for the files handed to the command-line tools.
inline std::string scratch()
{
    // The folder is made on the first call and reused afterwards, so a path built in one place
    // stays valid in another. If it cannot be created, files go straight to /tmp.
    static std::string dir = [] {
        const std::string d = coretest::makeTempDir("/tmp/crypt-test-");
        return d.empty() ? std::string("/tmp") : d;
    }();
    return dir;
}

} // namespace crypttest
