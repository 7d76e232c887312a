#pragma once
// TimerIdIndex: the timer queue's index from timer id to the slot that holds
// the timer. Ids are handed out in increasing order and most timers are
// short-lived, so recent ids sit in a window addressed by id - base; the
// window slides past finished ids. A timer that outlives many younger ones
// moves to an overflow map, so the window stays proportional to the live ids.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace NS_KERN {

class TimerIdIndex {
public:
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    // id is larger than every id inserted before.
    void insert(int64_t id, uint32_t slot);
    // The slot of id, NONE when id is not in the index.
    uint32_t find(int64_t id) const;
    void erase(int64_t id);

    size_t size() const { return d_windowLive + d_overflow.size(); }
    // Entries the window spans, live or finished (for tests).
    size_t windowLength() const { return d_window.size() - d_head; }

private:
    void slide();

    int64_t d_base = 1; // the id at d_window[d_head]
    size_t d_head = 0;
    std::vector<uint32_t> d_window; // slot + 1; 0: no timer
    size_t d_windowLive = 0;
    absl::flat_hash_map<int64_t, uint32_t> d_overflow;
};

} // namespace NS_KERN
