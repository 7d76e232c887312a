#pragma once
// The rate limiter of the master logger: per policy number and per (type, key)
// it counts occurrences and lets through every Nth one or at most one per period.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core_v2masterlogger.h"

namespace NS_CORE {

class DefaultLogRImpl : public LogRImpl {
public:
    void log(LogRPolicy policy, LogType type, uint32_t threadNumber, const char* key,
             const std::function<std::string()>& makeText) override;

    struct Entry {
        uint64_t lastTime = 0; // tick seconds of the last line let through; 0 before the first
        uint32_t count = 0;
        uint32_t countAtLast = 0;
    };
    struct Policy {
        int32_t everyN = -1;
        int32_t everySeconds = -1;
        std::map<std::pair<uint32_t, std::string>, Entry> entries;
    };

private:
    std::map<int, Policy> d_policies;
};

// Unused helpers of the rate-limit unit.
uint64_t LogRNowSeconds();
// a - b with the nanoseconds normalised to 0..999999999.
void LogRTimeDiff(uint32_t aSec, uint32_t aNsec, uint32_t bSec, uint32_t bNsec, int64_t& sec, uint32_t& nsec);
// "WARN" line "<prefix>: <system text of the last error>".
void LogRLastError(const char* prefix);

} // namespace NS_CORE
