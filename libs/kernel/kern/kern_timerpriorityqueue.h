#pragma once
// TimerPriorityQueue: the timer manager of a kernel thread. Zero-delay timers
// live in a plain list and fire on every loop pass (the most recently added
// first); every other timer lives in a binary min-heap ordered by expiry.
// Removal is lazy: a killed heap timer keeps its slot, marked cancelled, until
// it reaches the front or the heap is trimmed. The entry being dispatched is a
// copy held outside the heap, so a callback may start and kill timers, its own
// included, and may delete its owner.

#include <cstdint>
#include <string>
#include <vector>

#include "kern_servermanagers.h"

namespace NS_KERN {

// A point or span of the tick clock: seconds and nanoseconds.
struct TimeValue {
    int64_t d_sec = 0;
    int32_t d_nsec = 0;

    static TimeValue fromMs(uint64_t ms)
    {
        return TimeValue{static_cast<int64_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000000)};
    }
    TimeValue operator+(const TimeValue& o) const
    {
        TimeValue r{d_sec + o.d_sec, d_nsec + o.d_nsec};
        if (r.d_nsec >= 1000000000) {
            r.d_nsec -= 1000000000;
            ++r.d_sec;
        }
        return r;
    }
    bool operator<(const TimeValue& o) const { return d_sec != o.d_sec ? d_sec < o.d_sec : d_nsec < o.d_nsec; }
    bool operator<=(const TimeValue& o) const { return !(o < *this); }
    bool operator==(const TimeValue& o) const { return d_sec == o.d_sec && d_nsec == o.d_nsec; }
};

class TimerPriorityQueue : public TimerManager {
public:
    static constexpr size_t MAX_HEAP_TIMERS = 10000;
    static constexpr uint32_t TRIM_AT_LIMIT = 1000;
    static constexpr uint32_t TRIM_AFTER_PASS = 11;

    struct HeapEntry {
        int64_t d_id = 0;  // 0: cancelled
        TimeValue d_interval;
        TimerInterface* d_owner = nullptr;
        TimeValue d_expiry;
    };
    struct ZeroEntry {
        int64_t d_id = 0;
        TimerInterface* d_owner = nullptr;
    };
    struct Counters {
        uint64_t d_added = 0;
        uint64_t d_calls = 0;
    };
    struct Statistics {
        int64_t d_created = 0;  // whole seconds of the tick clock
        uint64_t d_zeroMax = 0;
        uint64_t d_zeroAdded = 0;
        uint64_t d_zeroCalls = 0;
        uint64_t d_zeroPasses = 0;
        uint64_t d_heapMax = 0;
        uint64_t d_heapAdded = 0;
        uint64_t d_heapCalls = 0;
        uint64_t d_heapPasses = 0;
        Counters d_classes[3];  // up to 500ms, up to 5sec, above 5sec (never counted)
    };

    TimerPriorityQueue();
    ~TimerPriorityQueue() override;

    void print(NS_CORE::LogType type) override;
    void display(NS_HTML::Page& page, const std::string& tableClass) override;
    int64_t insertTimer(uint32_t ms, TimerInterface* owner) override;
    uint32_t removeAllTimers(TimerInterface* owner) override;
    void removeTimer(int64_t id, TimerInterface* owner) override;
    int countTimers(TimerInterface* owner) override;

    void runAllTimers();
    void runZeroTimers();

    // Time to the next timer: false when there is none; 0 when one is due.
    bool nextTimeout(int64_t& seconds, int64_t& microseconds) const;
    bool checkIntegrity() const;
    void printQSummary() const;
    std::string statisticsTable(const std::string& tableClass) const;

    bool hasZeroTimers() const { return !d_zero.empty(); }
    bool heapEmpty() const { return d_heap.empty(); }
    // The earliest heap entry, cancelled or not; the heap must not be empty.
    const HeapEntry& firstHeapEntry() const { return d_heap.front(); }
    size_t heapSize() const { return d_heap.size(); }
    size_t zeroSize() const { return d_zero.size(); }
    uint32_t cancelledCount() const { return d_cancelled; }
    const Statistics& statistics() const { return d_stats; }

    // Now on the tick clock.
    static TimeValue now();
    // "KERN::DeleteLater" from "NS_KERN::DeleteLater", a path's last part, ...
    static std::string shortClassName(const char* text);

protected:
    TimerInterface* liveOwner(int64_t id) const override;

private:
    void trim();
    void pushHeap(const HeapEntry& entry);
    static std::string entryClass(const TimerInterface* owner);

    int64_t d_lastId = 0;
    std::vector<ZeroEntry> d_zero;
    std::vector<HeapEntry> d_heap;
    HeapEntry d_current;
    uint32_t d_cancelled = 0;
    Statistics d_stats;
    // Index of the zero-list entry being dispatched, -1 when none.
    int64_t d_zeroCurrent = -1;
};

} // namespace NS_KERN
