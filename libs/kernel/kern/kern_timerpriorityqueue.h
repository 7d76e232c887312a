#pragma once
// TimerPriorityQueue: the timer manager of a kernel thread. Zero-delay timers
// live in a plain list and fire on every loop pass (the most recently added
// first); every other timer lives in a binary min-heap ordered by expiry.
// Removal is lazy: a killed heap timer keeps its place, marked cancelled, until
// it reaches the front or the heap is trimmed. The entry being dispatched is a
// copy held outside the heap, so a callback may start and kill timers, its own
// included, and may delete its owner.
//
// Each timer's id, interval and owner live in a slot of a pool that never
// moves them; the heap orders small {expiry, slot} nodes and the zero list
// holds slots. An index from timer id to slot lets a kill find its timer
// without searching the lists.

#include <cstdint>
#include <string>
#include <vector>

#include "kern_timeridindex.h"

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

    // The same point as one count of nanoseconds, ordered like the pair.
    int64_t toNs() const { return d_sec * 1000000000 + d_nsec; }
    static TimeValue fromNs(int64_t ns) { return TimeValue{ns / 1000000000, static_cast<int32_t>(ns % 1000000000)}; }
};

class TimerPriorityQueue : public TimerManager {
public:
    static constexpr size_t MAX_HEAP_TIMERS = 10000;
    static constexpr uint32_t TRIM_AT_LIMIT = 1000;
    static constexpr uint32_t TRIM_AFTER_PASS = 11;

    struct HeapEntry {
        int64_t d_id = 0; // 0: cancelled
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
        int64_t d_created = 0; // whole seconds of the tick clock
        uint64_t d_zeroMax = 0;
        uint64_t d_zeroAdded = 0;
        uint64_t d_zeroCalls = 0;
        uint64_t d_zeroPasses = 0;
        uint64_t d_heapMax = 0;
        uint64_t d_heapAdded = 0;
        uint64_t d_heapCalls = 0;
        uint64_t d_heapPasses = 0;
        Counters d_classes[3]; // up to 500ms, up to 5sec, above 5sec (never counted)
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
    // The earliest expiry in the heap, cancelled or not; the heap must not be empty.
    TimeValue firstHeapExpiry() const { return TimeValue::fromNs(d_heap.front().d_expiry); }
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
    // Where a slot's timer is: nowhere (the slot is free), in the zero list,
    // in the heap, or out of the heap as the entry being dispatched.
    enum class Place : uint8_t { FREE, ZERO, HEAP, CURRENT };
    struct Slot {
        int64_t d_id = 0; // 0: cancelled (or free)
        TimeValue d_interval;
        TimerInterface* d_owner = nullptr;
        Place d_place = Place::FREE;
    };
    // Small, so that sifting moves little: the expiry in nanoseconds.
    struct HeapNode {
        int64_t d_expiry;
        uint32_t d_slot;
    };

    uint32_t allocateSlot(int64_t id, const TimeValue& interval, TimerInterface* owner, Place place);
    void freeSlot(uint32_t slot);
    // Marks the slot's timer cancelled and drops it from the index.
    void cancel(Slot& slot);
    void trim();
    void pushHeap(const HeapNode& node);
    HeapEntry heapEntry(const HeapNode& node) const;
    static std::string entryClass(const TimerInterface* owner);

    int64_t d_lastId = 0;
    std::vector<Slot> d_slots;
    std::vector<uint32_t> d_freeSlots;
    // Live timers of the zero list and the heap, by id.
    TimerIdIndex d_index;
    std::vector<uint32_t> d_zero;
    std::vector<HeapNode> d_heap;
    HeapEntry d_current;
    uint32_t d_currentSlot = 0;
    uint32_t d_cancelled = 0;
    Statistics d_stats;
};

} // namespace NS_KERN
