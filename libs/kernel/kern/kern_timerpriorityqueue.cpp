/*
 * Runs timers: insertTimer gives a timer the next id and a slot and enters the slot in the zero
 * list or the heap; runAllTimers dispatches what is due and pushes surviving heap timers back with
 * a new expiry. A kill clears the slot at once, but the slot is reused only after the entry naming
 * it is gone. d_cancelled must match the cancelled heap nodes, since it decides when the heap is
 * trimmed. A heap timer in its callback is held in d_current, which kills, counts and owner
 * lookups consult before the slots. The rest reports this state as log lines or HTML.
 */
#include "kern_timerpriorityqueue.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <unordered_set>

#include "core_assert.h"
#include "core_clock.h"
#include "core_datetime.h"
#include "core_dir.h"
#include "core_fixedpoint.h"
#include "html_element.h"
#include "html_table.h"
#include "kern_timerinterface.h"

namespace NS_KERN {

using NS_CORE::CRIT;
using NS_CORE::INFO;

namespace {

// Min-heap order for the std heap algorithms: the earliest expiry at the front.
// A function object, so that the heap algorithms inline the comparison.
struct LaterExpiry {
    template <typename Node>
    bool operator()(const Node& a, const Node& b) const
    {
        // The std heap puts the largest element in front, so the comparison is reversed: an expiry
        // of 5 ranks above one of 9. Timers with equal expiries fire in no guaranteed order.
        return b.d_expiry < a.d_expiry;
    }
};

uint64_t intervalMs(const TimeValue& t)
{
    return static_cast<uint64_t>(t.d_sec) * 1000 + static_cast<uint64_t>(t.d_nsec) / 1000000;
}

} // namespace

TimeValue TimerPriorityQueue::now()
{
    return TimeValue::fromMs(NS_CORE::TickCountMs());
}

TimerPriorityQueue::TimerPriorityQueue()
{
    d_stats.d_created = static_cast<int64_t>(NS_CORE::TickCountMs() / 1000);
}

TimerPriorityQueue::~TimerPriorityQueue()
{
    // The report below calls className on the owners of leftover timers, so at assert level 2 and
    // above those objects must still exist here.
    if (NS_CORE::Assert::assertLevel() < 2) return;
    std::map<std::string, int> keys;
    int zero = 0, heap = 0;
    for (uint32_t slot : d_zero) {
        const Slot& e = d_slots[slot];
        if (!e.d_owner) continue;
        ++zero;
        ++keys[entryClass(e.d_owner) + ":ZERO"];
    }
    for (const HeapNode& n : d_heap) {
        const Slot& e = d_slots[n.d_slot];
        if (!e.d_owner) continue;
        ++heap;
        ++keys[entryClass(e.d_owner) + ":" + std::to_string(intervalMs(e.d_interval)) + "ms"];
    }
    if (zero + heap == 0) return;
    LOGF(CRIT, "timers are still running, zero=%d, heap=%d", zero, heap);
    for (const auto& [key, count] : keys) LOGF(CRIT, " - %s = %d", key, count);
}

std::string TimerPriorityQueue::shortClassName(const char* text)
{
    if (!text || !*text) return "?";
    const std::string s(text);
    size_t pos = NS_CORE::Dir::lastSeparator(s);
    if (pos != std::string::npos) return s.substr(pos + 1);
    pos = s.find("NS_");
    if (pos == std::string::npos) return s;
    // Traced for "N7NS_KERN11DeleteLaterE": the text after "NS_" is "KERN11DeleteLaterE", the
    // first digit run is "11", and replacing it gives "KERN::DeleteLaterE". Later digit runs and
    // the closing E stay.
    std::string r = s.substr(pos + 3);
    // A mangled name ("N7NS_KERN11DeleteLaterE") separates its parts with
    // length digits; a demangled one already reads "KERN::DeleteLater", and
    // its digits belong to the names ("COM2::StreamConnection").
    if (r.find("::") != std::string::npos) return r;
    const size_t d = r.find_first_of("0123456789");
    if (d == std::string::npos) return r;
    size_t e = d;
    while (e < r.size() && std::isdigit(static_cast<unsigned char>(r[e]))) ++e;
    r.replace(d, e - d, "::");
    return r;
}

std::string TimerPriorityQueue::entryClass(const TimerInterface* owner)
{
    return owner ? shortClassName(owner->className()) : std::string("null");
}

// The id must be larger than every earlier one, as d_index requires; insertTimer ensures this by
// counting d_lastId up.
uint32_t TimerPriorityQueue::allocateSlot(int64_t id, const TimeValue& interval, TimerInterface* owner, Place place)
{
    uint32_t slot;
    if (!d_freeSlots.empty()) {
        slot = d_freeSlots.back();
        d_freeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(d_slots.size());
        // Growing the vector may move the slots in memory. Slot numbers stay valid, but a Slot
        // reference or pointer must not be used after a call that may start a timer, which
        // includes every timer callback.
        d_slots.emplace_back();
    }
    d_slots[slot] = Slot{id, interval, owner, place};
    d_index.insert(id, slot);
    return slot;
}

// The caller must already have taken the id out of d_index and be dropping the list or heap entry
// that names this slot, because the next insertTimer may hand the slot to another timer.
void TimerPriorityQueue::freeSlot(uint32_t slot)
{
    d_slots[slot] = Slot();
    d_freeSlots.push_back(slot);
}

// d_place is left alone because the zero list or the heap still names the slot. For a heap slot
// the caller must also raise d_cancelled.
void TimerPriorityQueue::cancel(Slot& slot)
{
    // The index entry goes first, while the slot still has the id to find it by.
    d_index.erase(slot.d_id);
    slot.d_id = 0;
    slot.d_owner = nullptr;
}

void TimerPriorityQueue::pushHeap(const HeapNode& node)
{
    d_heap.push_back(node);
    std::push_heap(d_heap.begin(), d_heap.end(), LaterExpiry());
}

TimerPriorityQueue::HeapEntry TimerPriorityQueue::heapEntry(const HeapNode& node) const
{
    const Slot& slot = d_slots[node.d_slot];
    return HeapEntry{slot.d_id, slot.d_interval, slot.d_owner, TimeValue::fromNs(node.d_expiry)};
}

int64_t TimerPriorityQueue::insertTimer(uint32_t ms, TimerInterface* owner)
{
    if (!CHECKF(static_cast<int32_t>(ms) >= 0, static_cast<int>(ms))) return 0;
    // Ids are never reused within a queue, so a stale id cannot match a newer timer.
    if (d_lastId == std::numeric_limits<int64_t>::max()) {
        CHECKF(false, "!! TIMERS HAVE WRAPPED - aborting !");
        LOG(CRIT, "aborting NOW!");
        std::abort();
    }
    const int64_t id = ++d_lastId;
    if (ms == 0) {
        d_zero.push_back(allocateSlot(id, TimeValue(), owner, Place::ZERO));
        ++d_stats.d_zeroAdded;
        d_stats.d_zeroMax = std::max<uint64_t>(d_stats.d_zeroMax, d_zero.size());
        return id;
    }
    // The heap size includes cancelled nodes. With at least TRIM_AT_LIMIT of them, trimming makes
    // room and the insert goes on, leaving at most 9000 of 10000 nodes; with fewer the process
    // aborts. Zero timers have returned above and have no such limit.
    if (d_heap.size() >= MAX_HEAP_TIMERS) {
        LOG(CRIT, "MAX TIMERS REACHED");
        LOGWF(CRIT, " - triggered by '%s'", owner ? owner->className() : "null");
        if (d_cancelled >= TRIM_AT_LIMIT) {
            LOGWF(CRIT, " - %d of %d are empty, trimming heap", d_cancelled, d_heap.size());
            trim();
            GASSERT(checkIntegrity());
        } else {
            printQSummary();
            CHECKF(false, "!! MAX TIMERS REACHED - aborting (%d)", d_heap.size());
            LOG(CRIT, "aborting NOW!");
            std::abort();
        }
    }
    const TimeValue interval = TimeValue::fromMs(ms);
    // With now at 12.900 s and ms = 250, the nanosecond parts add up to 1150000000, which carries
    // into the seconds: 13.150 s, stored as 13150000000.
    pushHeap(HeapNode{(now() + interval).toNs(), allocateSlot(id, interval, owner, Place::HEAP)});
    ++d_stats.d_heapAdded;
    d_stats.d_heapMax = std::max<uint64_t>(d_stats.d_heapMax, d_heap.size());
    return id;
}

void TimerPriorityQueue::removeTimer(int64_t id, TimerInterface* owner)
{
    // A heap timer killed from its own callback is cleared only in d_current. runAllTimers sees
    // the zero id after the callback and then drops the index entry and the slot.
    if (id > 0 && id == d_current.d_id) {
        if (CHECKF(d_current.d_owner == owner)) {
            d_current.d_id = 0;
            d_current.d_owner = nullptr;
        }
        return;
    }
    if (id > 0) {
        const uint32_t slot = d_index.find(id);
        // After such a kill the index still knows the id until the callback returns. The CURRENT
        // test sends a second kill to the "does not exist" report instead of cancelling the slot
        // again.
        if (slot != TimerIdIndex::NONE && d_slots[slot].d_place != Place::CURRENT) {
            Slot& e = d_slots[slot];
            if (CHECKF(e.d_owner == owner)) {
                // The entry stays where it is: a zero-list entry until the next
                // compaction, a heap entry until it reaches the front or a trim.
                if (e.d_place == Place::HEAP) ++d_cancelled;
                cancel(e);
            }
            return;
        }
    }
    CHECKF(false, "timer does not exist (%d:%s)", id, owner ? owner->className() : "null");
}

uint32_t TimerPriorityQueue::removeAllTimers(TimerInterface* owner)
{
    // Cancelled slots have a null owner but keep their place, so a null argument would match them
    // and raise d_cancelled a second time.
    if (!owner) return 0;
    uint32_t n = 0;
    if (d_current.d_owner == owner) {
        d_current.d_id = 0;
        d_current.d_owner = nullptr;
        ++n;
    }
    // Walks the whole slot pool, so the cost grows with the pool and not with the owner's timers.
    // The CURRENT slot is skipped because d_current was handled above, which keeps the returned
    // count exact for the check in ~TimerInterface.
    for (Slot& e : d_slots) {
        if (e.d_owner != owner || (e.d_place != Place::ZERO && e.d_place != Place::HEAP)) continue;
        if (e.d_place == Place::HEAP) ++d_cancelled;
        cancel(e);
        ++n;
    }
    return n;
}

int TimerPriorityQueue::countTimers(TimerInterface* owner)
{
    if (!owner) return 0;
    int n = (d_current.d_owner == owner && d_current.d_id > 0) ? 1 : 0;
    for (const Slot& e : d_slots)
        if (e.d_owner == owner && e.d_id > 0 && (e.d_place == Place::ZERO || e.d_place == Place::HEAP)) ++n;
    return n;
}

TimerInterface* TimerPriorityQueue::liveOwner(int64_t id) const
{
    if (id <= 0) return nullptr;
    // While a timer is dispatched, d_current decides. Once it has been killed its id there is 0,
    // and the CURRENT test below returns null although the index still finds the slot.
    if (d_current.d_id == id) return d_current.d_owner;
    const uint32_t slot = d_index.find(id);
    if (slot == TimerIdIndex::NONE || d_slots[slot].d_place == Place::CURRENT) return nullptr;
    return d_slots[slot].d_owner;
}

// Walks from the end to the front. With entries A and B, B runs first; if its callback adds C at
// index 2, the walk goes on to A, and C runs first in the next pass. Cancelled entries are removed
// only after the walk, so that no index shifts under it.
void TimerPriorityQueue::runZeroTimers()
{
    ++d_stats.d_zeroPasses;
    bool compact = false;
    // Entries appended by callbacks wait for the next pass; the list is read
    // afresh after each callback, since an append may move it.
    for (size_t i = d_zero.size(); i-- > 0;) {
        // A copy, because the callback may start timers and so move d_slots.
        const Slot e = d_slots[d_zero[i]];
        if (e.d_id < 1) {
            compact = true;
            continue;
        }
        ++d_stats.d_zeroCalls;
        dispatchTimer(e.d_id, e.d_owner);
        // Catches a timer that was killed during the callback, its own or another's; the slot
        // still belongs to it, since zero-list slots are freed only in the compaction below.
        if (d_slots[d_zero[i]].d_id < 1) compact = true;
    }
    if (compact)
        d_zero.erase(std::remove_if(d_zero.begin(), d_zero.end(),
                                    [this](uint32_t slot) {
                                        if (d_slots[slot].d_id > 0) return false;
                                        freeSlot(slot);
                                        return true;
                                    }),
                     d_zero.end());
}

void TimerPriorityQueue::runAllTimers()
{
    ++d_stats.d_heapPasses;
    if (!d_zero.empty()) runZeroTimers();
    // Read after the zero timers, so time spent in their callbacks counts. The value then stays
    // fixed for the whole pass, which keeps slow callbacks from making further timers due and
    // prolonging the loop.
    const TimeValue nowValue = now();
    const int64_t nowNs = nowValue.toNs();
    while (!d_heap.empty() && d_heap.front().d_expiry <= nowNs) {
        std::pop_heap(d_heap.begin(), d_heap.end(), LaterExpiry());
        const HeapNode node = d_heap.back();
        d_heap.pop_back();
        Slot& slot = d_slots[node.d_slot];
        if (slot.d_id < 1) {
            // Each cancelled node leaves the heap either here or in trim, and both adjust
            // d_cancelled.
            if (d_cancelled > 0) --d_cancelled;
            freeSlot(node.d_slot);
            continue;
        }
        // Saved because a kill during the callback zeroes d_current.d_id, and the id is still
        // needed to erase the index entry.
        const int64_t id = slot.d_id;
        // From here until the timer is pushed back no heap node names the slot. CURRENT tells the
        // kill and count functions to use d_current instead of this slot.
        slot.d_place = Place::CURRENT;
        d_current = heapEntry(node);
        d_currentSlot = node.d_slot;
        ++d_stats.d_heapCalls;
        dispatchTimer(d_current.d_id, d_current.d_owner);
        if (d_current.d_id < 1) {
            // Killed during its callback (or removed by the dispatch).
            d_index.erase(id);
            freeSlot(d_currentSlot);
            d_current = HeapEntry();
            continue;
        }
        // A late timer fires once and does not catch up on missed periods.
        TimeValue next = d_current.d_expiry + d_current.d_interval;
        // Due at 10.000 s with a 100 ms interval and run at 10.030, a timer goes to 10.100 and
        // keeps its rhythm. Run at 10.350, it finds 10.100 already past and goes to 10.450
        // instead.
        if (next < nowValue) next = nowValue + d_current.d_interval;
        // Looked up again by number, since the callback may have moved d_slots and left the
        // reference above dangling. The timer keeps its id, slot and index entry across firings.
        d_slots[d_currentSlot].d_place = Place::HEAP;
        pushHeap(HeapNode{next.toNs(), d_currentSlot});
        d_current = HeapEntry();
    }
    if (d_cancelled >= TRIM_AFTER_PASS) trim();
}

// Can run inside a callback, through insertTimer at the limit. The timer being dispatched has no
// heap node at that point, so its slot is not freed.
void TimerPriorityQueue::trim()
{
    d_heap.erase(std::remove_if(d_heap.begin(), d_heap.end(),
                                [this](const HeapNode& n) {
                                    if (d_slots[n.d_slot].d_id > 0) return false;
                                    freeSlot(n.d_slot);
                                    return true;
                                }),
                 d_heap.end());
    // remove_if closes the gaps without regard to heap order, so the heap must be rebuilt before
    // the next push or pop.
    std::make_heap(d_heap.begin(), d_heap.end(), LaterExpiry());
    d_cancelled = 0;
}

// Leaves both outputs untouched when it returns false. Cancelled entries still count, so the
// reported time can be earlier than the next live timer; the pass that follows then clears them
// away.
bool TimerPriorityQueue::nextTimeout(int64_t& seconds, int64_t& microseconds) const
{
    if (d_zero.empty() && d_heap.empty()) return false;
    seconds = 0;
    microseconds = 0;
    if (!d_zero.empty()) return true;
    const TimeValue e = TimeValue::fromNs(d_heap.front().d_expiry);
    const TimeValue n = now();
    if (e <= n) return true;
    int64_t s = e.d_sec - n.d_sec;
    int64_t ns = static_cast<int64_t>(e.d_nsec) - n.d_nsec;
    // Borrows a second: from 3.900 to 5.200 the parts differ by 2 s and -700000000 ns, which
    // becomes 1 s and 300000000 ns, or 300000 microseconds.
    if (ns < 0) {
        ns += 1000000000;
        --s;
    }
    seconds = s;
    microseconds = ns / 1000;
    // Raises a shorter wait to 1 ms, so that 0 remains reserved for a timer that is due.
    if (s == 0 && microseconds < 1000) microseconds = 1000;
    return true;
}

// Checks that no live id appears twice across both lists and that d_cancelled equals the ownerless
// heap nodes. Cancelled zero entries are skipped, as d_cancelled does not cover them.
bool TimerPriorityQueue::checkIntegrity() const
{
    std::unordered_set<int64_t> ids;
    for (uint32_t slot : d_zero) {
        const Slot& e = d_slots[slot];
        if (e.d_owner && !ids.insert(e.d_id).second) return CHECKF(false);
    }
    uint32_t empty = 0;
    for (const HeapNode& n : d_heap) {
        const Slot& e = d_slots[n.d_slot];
        if (!e.d_owner) {
            ++empty;
            continue;
        }
        if (!ids.insert(e.d_id).second) return CHECKF(false);
    }
    if (!CHECKF(empty == d_cancelled, "%d!=%d", empty, d_cancelled)) return false;
    return true;
}

void TimerPriorityQueue::print(NS_CORE::LogType type)
{
    if (!NS_CORE::MasterLogger::isEnabled(type)) return;
    // Prints in heap array order, which is not sorted by expiry beyond the first entry. Cancelled
    // nodes appear too, as class "null" with id 0.
    for (const HeapNode& n : d_heap) {
        const HeapEntry e = heapEntry(n);
        LOGWF(type, "  STD_TIMER%s",
              NS_CORE::VarArgs::format("(%s) id=%d, timeout=%lldms, next=%lld:%.9lld", entryClass(e.d_owner), e.d_id,
                                       static_cast<int64_t>(intervalMs(e.d_interval)),
                                       static_cast<int64_t>(e.d_expiry.d_sec),
                                       static_cast<int64_t>(e.d_expiry.d_nsec)));
    }
    for (uint32_t slot : d_zero) {
        const Slot& e = d_slots[slot];
        LOGWF(type, "  ZERO_TIMER%s", NS_CORE::VarArgs::format("(%s) id=%d", entryClass(e.d_owner), e.d_id));
    }
}

void TimerPriorityQueue::printQSummary() const
{
    if (!NS_CORE::MasterLogger::isEnabled(INFO)) return;
    std::map<std::string, int> keys;
    uint32_t live = 0;
    for (const HeapNode& n : d_heap) {
        const Slot& e = d_slots[n.d_slot];
        if (!e.d_owner) continue;
        ++live;
        ++keys[entryClass(e.d_owner) + ":" + std::to_string(intervalMs(e.d_interval)) + "ms"];
    }
    for (uint32_t slot : d_zero) {
        const Slot& e = d_slots[slot];
        if (!e.d_owner) continue;
        ++live;
        ++keys[entryClass(e.d_owner) + ":<ZERO>"];
    }
    // The first number counts live timers of both lists, the second all heap nodes including
    // cancelled ones, so either can be the larger.
    LOGF(INFO, "%u timers (heap size = %d)", live, d_heap.size());
    for (const auto& [key, count] : keys) LOGWF(INFO, " - %d x %s", count, key);
}

// Diagnostic page --------------------------------------------------------

namespace {

std::string perSecond(uint64_t count, int64_t elapsed)
{
    if (elapsed < 1) return "?";
    // Works in thousandths: 50 calls in 7 s give 50000 / 7 = 7142, shown with one decimal, while 5
    // calls in 100 s give 50 and get three.
    const int64_t r = static_cast<int64_t>(count * 1000 / static_cast<uint64_t>(elapsed));
    return NS_CORE::FixedPoint::toString(r, r < 100 ? 3 : (r < 1000 ? 2 : 1));
}

std::string perPass(uint64_t calls, uint64_t passes)
{
    if (passes == 0) return "0";
    // Cuts to hundredths, then prints two significant digits: 7 calls in 3 passes give 233, then
    // 2.33, then "2.3".
    return NS_CORE::VarArgs::format("%.2g", static_cast<double>(calls * 100 / passes) / 100.0);
}

} // namespace

std::string TimerPriorityQueue::statisticsTable(const std::string& tableClass) const
{
    const int64_t elapsed = static_cast<int64_t>(NS_CORE::TickCountMs() / 1000) - d_stats.d_created;
    NS_HTML::Page page;
    page.setTheme(2);
    {
        NS_HTML::Table t(page);
        t.d_class = tableClass;
        t.startRow(NS_HTML::Table::HEADER_ROW);
        t.addCell("TimerPriorityQueue", 6u);
        t.startRow(NS_HTML::Table::HEADER_ROW);
        for (const char* h : {"", "Max", "Added", "Calls", "Calls/sec", "Calls/proc"}) t.addCell(h);
        const struct {
            const char* label;
            uint64_t max, added, calls, passes;
        } rows[] = {
            {"Zero", d_stats.d_zeroMax, d_stats.d_zeroAdded, d_stats.d_zeroCalls, d_stats.d_zeroPasses},
            {"Heap", d_stats.d_heapMax, d_stats.d_heapAdded, d_stats.d_heapCalls, d_stats.d_heapPasses},
        };
        for (const auto& r : rows) {
            t.startRow(NS_HTML::Table::DATA_ROW);
            t.addHeaderCell(r.label);
            t.addCell(r.max);
            t.addCell(r.added);
            t.addCell(r.calls);
            t.addCell(perSecond(r.calls, elapsed));
            t.addCell(perPass(r.calls, r.passes));
        }
        uint64_t classAdded = 0;
        for (const Counters& c : d_stats.d_classes) classAdded += c.d_added;
        if (classAdded > 0) {
            const char* labels[] = {"up to 500ms", "up to 5sec", "above 5sec"};
            for (int i = 0; i < 3; ++i) {
                t.startRow(NS_HTML::Table::DATA_ROW);
                t.addHeaderCell(labels[i]);
                t.addCell("");
                t.addCell(d_stats.d_classes[i].d_added);
                t.addCell(d_stats.d_classes[i].d_calls);
                t.addCell(perSecond(d_stats.d_classes[i].d_calls, elapsed));
                t.addCell("");
            }
        }
    }
    return page.take();
}

void TimerPriorityQueue::display(NS_HTML::Page& page, const std::string& tableClass)
{
    page.append(statisticsTable(tableClass));
    page.append("<BR>\n");
    if (!d_zero.empty()) {
        NS_HTML::Table t(page);
        t.d_class = tableClass;
        t.startRow(NS_HTML::Table::HEADER_ROW);
        // The title counts cancelled entries as well, so it can exceed the number of rows below.
        t.addCell(NS_CORE::VarArgs::format("Zero timers (%d)", d_zero.size()), 2u);
        t.startRow(NS_HTML::Table::HEADER_ROW);
        t.addCell("Id");
        t.addCell("Class");
        for (uint32_t slot : d_zero) {
            const Slot& e = d_slots[slot];
            if (e.d_id < 1 || !e.d_owner) continue;
            t.startRow(NS_HTML::Table::DATA_ROW);
            t.addCell(e.d_id);
            t.addCell(entryClass(e.d_owner));
        }
    }
    page.append("<BR>\n");
    // Keyed by interval first, so the map yields equal intervals next to each other, with classes
    // in order within each. The loop below relies on this to print the interval only on the first
    // row of its group.
    std::map<std::pair<uint64_t, std::string>, uint64_t> groups;
    for (const HeapNode& n : d_heap) {
        const Slot& e = d_slots[n.d_slot];
        if (e.d_id > 0 && e.d_owner) ++groups[{intervalMs(e.d_interval), entryClass(e.d_owner)}];
    }
    NS_HTML::Table t(page);
    t.d_class = tableClass;
    t.startRow(NS_HTML::Table::HEADER_ROW);
    t.addCell(NS_CORE::VarArgs::format("Heap timers (%d)", d_heap.size()), 3u);
    t.startRow(NS_HTML::Table::HEADER_ROW);
    t.addCell("Timeout");
    t.addCell("Class");
    t.addCell("Count");
    bool first = true;
    uint64_t lastInterval = 0;
    for (const auto& [key, count] : groups) {
        t.startRow(NS_HTML::Table::DATA_ROW);
        t.addCell(first || key.first != lastInterval ? NS_CORE::DurationToString(key.first) : std::string());
        t.addCell(key.second);
        t.addCell(count);
        first = false;
        lastInterval = key.first;
    }
}

} // namespace NS_KERN
