/*
 * Counts occurrences per policy, type and key, and calls makeText only for one that passes the
 * limit, so a suppressed line costs no formatting. A passing line reports how many occurrences and
 * seconds went by since the previous passing one. The free functions after log share no state with
 * it.
 */
#include "core_defaultlogrimpl.h"

#include "core_clock.h"
#include "plat_process.h"

namespace NS_CORE {

void DefaultLogRImpl::log(LogRPolicy policy, LogType type, uint32_t, const char* key,
                          const std::function<std::string()>& makeText)
{
    static const int32_t kEveryN[] = {10, 50, 100, 500, 1000};
    static const int32_t kEverySeconds[] = {60, 300, 900, 1800, 3600, 21600, 86400};

    const int number = static_cast<int>(policy);
    auto it = d_policies.find(number);
    // The limits are set when a policy number is first seen: 3 gives every 100th occurrence, 8 one
    // line per 900 seconds. A number outside 1 to 12 keeps both at -1, and nothing is held back.
    if (it == d_policies.end()) {
        Policy p;
        if (policy >= 1 && policy <= 5)
            p.everyN = kEveryN[policy - 1];
        else if (policy >= 6 && policy <= 12)
            p.everySeconds = kEverySeconds[policy - 6];
        it = d_policies.emplace(number, std::move(p)).first;
    }
    Policy& p = it->second;
    Entry& e = p.entries[std::make_pair(static_cast<uint32_t>(type), std::string(key ? key : ""))];
    e.count += 1;
    if (e.count != 1) {
        if (p.everyN >= 1) {
            // With everyN 10 the counts 1, 11 and 21 pass: 11 - 1 is the first difference to reach
            // 10.
            if (e.count - e.countAtLast < static_cast<uint32_t>(p.everyN)) return;
        } else if (p.everySeconds >= 1) {
            if (MonotonicSeconds() - e.lastTime < static_cast<uint64_t>(p.everySeconds)) return;
        }
    }
    const std::string text = makeText();
    const uint64_t now = MonotonicSeconds();
    // Makes the first line report 0 seconds instead of the whole clock value.
    if (e.lastTime == 0) e.lastTime = now;
    if (MasterLogger::isEnabled(type)) {
        ThreadLogger::get().write(type, VarArgs::format("%s [%d times in %lld seconds]", text,
                                                        static_cast<int32_t>(e.count - e.countAtLast),
                                                        static_cast<int64_t>(now - e.lastTime)));
    }
    // Also updated when the type is disabled, so the limit runs on unchanged.
    e.lastTime = now;
    e.countAtLast = e.count;
}

uint64_t LogRNowSeconds()
{
    return MonotonicSeconds();
}

void LogRTimeDiff(uint32_t aSec, uint32_t aNsec, uint32_t bSec, uint32_t bNsec, int64_t& sec, uint32_t& nsec)
{
    int64_t s = static_cast<int64_t>(aSec) - static_cast<int64_t>(bSec);
    int64_t ns = static_cast<int64_t>(aNsec) - static_cast<int64_t>(bNsec);
    // Borrows whole seconds: 5 s 100 ns less 3 s 200 ns starts as 2 and -100 and ends as 1 s
    // 999999900 ns.
    while (ns < 0) {
        ns += 1000000000;
        s -= 1;
    }
    while (ns >= 1000000000) {
        ns -= 1000000000;
        s += 1;
    }
    sec = s;
    nsec = static_cast<uint32_t>(ns);
}

void LogRLastError(const char* prefix)
{
    if (!MasterLogger::isEnabled(WARN)) return;
    ThreadLogger::get().write(WARN, VarArgs::format("%s: %s", prefix, NS_PLAT::errorText(NS_PLAT::lastError())));
}

} // namespace NS_CORE
