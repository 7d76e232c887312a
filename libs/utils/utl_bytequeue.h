#pragma once
// ByteQueue: a first-in, first-out queue of received bytes, kept as the
// buffers in which they arrived. Whole segments and prefixes of one segment
// are handed out without copying; only peek, read and a pop that spans
// segments copy bytes.

#include <cstddef>
#include <deque>

#include "core_gconstbuf.h"

namespace NS_UTL {

class ByteQueue {
public:
    // Appends a segment (an empty one is not queued).
    void push(GConstBuf&& segment)
    {
        if (segment.empty()) return;
        // Counted once queued, so a failed push leaves the size true.
        const size_t n = segment.size();
        d_queue.push_back(std::move(segment));
        d_size += n;
    }
    size_t size() const noexcept { return d_size; }
    bool empty() const noexcept { return d_size == 0; }
    size_t segments() const noexcept { return d_queue.size(); }

    // Copies the first buf_sz bytes without consuming them.
    bool peek(void* buf, size_t buf_sz) const;
    // Copies the first buf_sz bytes and consumes them.
    bool read(void* buf, size_t buf_sz);
    // Removes the first n bytes and returns them as one buffer.
    GConstBuf pop(size_t n);
    // Discards the first sz bytes (all of them when fewer are queued).
    void drop(size_t sz);
    void clear() noexcept
    {
        d_queue.clear();
        d_size = 0;
    }

private:
    // Consumes n <= d_size bytes from the front, copying them to dest when not null.
    void consume(uint8_t* dest, size_t n);

    std::deque<GConstBuf> d_queue;
    size_t d_size = 0;
};

} // namespace NS_UTL
