#include "kern_timeridindex.h"

namespace NS_KERN {

namespace {
// The window may span this many ids beyond twice the live ones before its
// oldest live entries move to the overflow map.
constexpr size_t SLACK = 1024;
} // namespace

void TimerIdIndex::insert(int64_t id, uint32_t slot)
{
    if (d_windowLive == 0 && d_head == d_window.size()) {
        // Empty window: it starts at this id.
        d_window.clear();
        d_head = 0;
        d_base = id;
    }
    if (id < d_base) {
        d_overflow.emplace(id, slot);
        return;
    }
    // Ids skipped on the way (none in practice) read as finished.
    const size_t index = d_head + static_cast<size_t>(id - d_base);
    if (index >= d_window.size()) d_window.resize(index + 1, 0);
    d_window[index] = slot + 1;
    ++d_windowLive;
    slide();
}

uint32_t TimerIdIndex::find(int64_t id) const
{
    if (id >= d_base) {
        const size_t index = d_head + static_cast<size_t>(id - d_base);
        return index < d_window.size() ? d_window[index] - 1 : NONE;
    }
    auto it = d_overflow.find(id);
    return it == d_overflow.end() ? NONE : it->second;
}

void TimerIdIndex::erase(int64_t id)
{
    if (id < d_base) {
        d_overflow.erase(id);
        return;
    }
    const size_t index = d_head + static_cast<size_t>(id - d_base);
    if (index >= d_window.size() || d_window[index] == 0) return;
    d_window[index] = 0;
    --d_windowLive;
    slide();
}

void TimerIdIndex::slide()
{
    // Past finished ids at the front; old live ones move to the overflow map
    // while the window is much longer than what it holds.
    while (d_head < d_window.size()) {
        const uint32_t entry = d_window[d_head];
        if (entry != 0) {
            if (d_window.size() - d_head <= 2 * d_windowLive + SLACK) break;
            d_overflow.emplace(d_base, entry - 1);
            --d_windowLive;
        }
        ++d_head;
        ++d_base;
    }
    // Drop the passed prefix once it is the larger part of the vector.
    if (d_head > SLACK && d_head * 2 > d_window.size()) {
        d_window.erase(d_window.begin(), d_window.begin() + static_cast<std::ptrdiff_t>(d_head));
        d_head = 0;
    }
}

} // namespace NS_KERN
