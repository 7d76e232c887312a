#pragma once
// Elapsed time on the tick clock.

#include <cstdint>

namespace NS_UTL {

class StopWatch {
public:
    StopWatch() = default;
    void start() { d_start = nowNs(); }
    uint64_t elapsedMs() const { return (nowNs() - d_start) / 1000000; }

    // Tick clock in nanoseconds (millisecond resolution).
    static uint64_t nowNs();
    static uint64_t ticksPerSecond() { return 1000000000ull; }

private:
    uint64_t d_start = 0;
};

} // namespace NS_UTL
