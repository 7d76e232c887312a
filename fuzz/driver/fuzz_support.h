#pragma once
// Shared set-up of the fuzz targets: log lines are dropped and failed checks
// are answered "go on", as peer data may fail checks by design; each site
// that fails is named once.
// The sink is installed once per process.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core_assert.h"
#include "core_v2masterlogger.h"

namespace fuzzsupport {

class QuietSink : public NS_CORE::LogImpl {
public:
    void log(NS_CORE::LogType, uint32_t, const char*, uint8_t, std::string_view) override {}
};

// Each distinct failed-check site (file and line) is printed once per run on
// standard error, so that a run shows which checks peer data reaches.
inline bool quietFailure(const char* cond, const char* file, int line, int, const std::string&)
{
    static std::mutex mu;
    static std::set<std::pair<std::string, int>> seen;
    std::lock_guard<std::mutex> lock(mu);
    if (seen.size() < 4096 && seen.emplace(file ? file : "?", line).second)
        std::fprintf(stderr, "failed check reached: %s:%d (%s)\n", file ? file : "?", line, cond ? cond : "");
    return false;
}

// A broken rule names its line, then aborts.
inline void check(bool ok, int line)
{
    if (ok) return;
    std::fprintf(stderr, "rule broken at line %d\n", line);
    std::abort();
}
#define FUZZ_REQUIRE(ok) fuzzsupport::check((ok), __LINE__)

inline void install()
{
    static const bool done = [] {
        NS_CORE::MasterLogger::setLogImpl(new QuietSink);
        NS_CORE::Assert::setFailureHandler(&quietFailure);
        return true;
    }();
    (void)done;
}

// Reads the input front to back; past the end every read gives zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : d_data(data), d_size(size) {}
    uint8_t u8() { return d_pos < d_size ? d_data[d_pos++] : 0; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    size_t left() const { return d_size - d_pos; }
    // Up to n bytes, fewer at the end.
    std::string_view take(size_t n)
    {
        n = n < left() ? n : left();
        std::string_view s(reinterpret_cast<const char*>(d_data) + d_pos, n);
        d_pos += n;
        return s;
    }
    std::string_view rest() { return take(left()); }

private:
    const uint8_t* d_data;
    size_t d_size;
    size_t d_pos = 0;
};

} // namespace fuzzsupport
