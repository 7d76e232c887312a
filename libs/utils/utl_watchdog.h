#pragma once
// A thread that watches a counter which the watched thread advances while it
// is healthy. When the counter has not moved for longer than the timeout the
// watchdog writes a dump of the process and aborts it, so a hang ends with a
// dump on disk. A counter of 0 means suspended: not watched.

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

namespace NS_UTL {

class Watchdog {
public:
    // Checks every periodMs; a stall is more than timeoutMs / periodMs checks
    // in a row without a change. A period of 0 is refused (no thread starts).
    Watchdog(uint32_t periodMs, uint32_t timeoutMs);
    // Stops the thread at once and joins it.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The watched thread's sign of life.
    void kick() { d_counter.fetch_add(1, std::memory_order_relaxed); }
    // Watching again after a suspension.
    void resume() { d_counter.exchange(1, std::memory_order_relaxed); }
    void suspend() { d_counter.store(0, std::memory_order_relaxed); }
    uint32_t counter() const { return d_counter.load(std::memory_order_relaxed); }
    bool running() const { return d_thread.joinable(); }

    // The counting rule of one check, apart from the clock.
    class Checker {
    public:
        Checker(uint32_t periodMs, uint32_t timeoutMs, uint32_t counter)
            : d_limit(timeoutMs / periodMs), d_last(counter)
        {}
        // One check with the counter's value; true when it is a stall.
        bool check(uint32_t counter);
        uint32_t unchanged() const { return d_unchanged; }

    private:
        uint32_t d_limit;
        uint32_t d_last;
        uint32_t d_unchanged = 0;
    };

private:
    static void Thread(uint32_t periodMs, uint32_t timeoutMs, std::future<void> stop,
                       const std::atomic<uint32_t>* counter);
    [[noreturn]] static void dumpThenAbort();

    uint32_t d_periodMs;
    std::atomic<uint32_t> d_counter{1};
    std::promise<void> d_stop;
    std::thread d_thread;
};

} // namespace NS_UTL
