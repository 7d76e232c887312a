#include "utl_bytequeue.h"

#include <cstring>

#include "core_assert.h"

namespace NS_UTL {

bool ByteQueue::peek(void* buf, size_t buf_sz) const
{
    if (!CHECKF(buf_sz <= d_size, "%d>%d", buf_sz, d_size)) return false;
    if (buf_sz == 0) return true;
    uint8_t* p = static_cast<uint8_t*>(buf);
    size_t missing = buf_sz;
    size_t index = 0;
    while (missing) {
        if (!GASSERT(index < d_queue.size())) return false;
        const GConstBuf& segment = d_queue[index++];
        const size_t take = missing < segment.size() ? missing : segment.size();
        std::memcpy(p, segment.data(), take);
        p += take;
        missing -= take;
    }
    GASSERT(static_cast<char*>(buf) + buf_sz == reinterpret_cast<char*>(p));
    return true;
}

void ByteQueue::consume(uint8_t* dest, size_t n)
{
    while (n) {
        GConstBuf& front = d_queue.front();
        if (front.size() > n) {
            if (dest) std::memcpy(dest, front.data(), n);
            front.segmented(n, -1); // the rest stays a view of the same block
            d_size -= n;
            return;
        }
        const size_t take = front.size();
        if (dest) {
            std::memcpy(dest, front.data(), take);
            dest += take;
        }
        n -= take;
        d_size -= take;
        d_queue.pop_front();
    }
}

bool ByteQueue::read(void* buf, size_t buf_sz)
{
    if (!CHECKF(buf_sz <= d_size, "%d>%d", buf_sz, d_size)) return false;
    if (buf_sz == 0) return true;
    consume(static_cast<uint8_t*>(buf), buf_sz);
    return true;
}

GConstBuf ByteQueue::pop(size_t n)
{
    if (!CHECKF(n <= d_size, "%d>%d", n, d_size)) return GConstBuf();
    if (n == 0) return GConstBuf();
    GConstBuf& front = d_queue.front();
    if (front.size() == n) {
        GConstBuf result(std::move(front));
        d_queue.pop_front();
        d_size -= n;
        return result;
    }
    if (front.size() > n) {
        GConstBuf result = front.share();
        result.truncated(n);
        front.segmented(n, -1);
        d_size -= n;
        return result;
    }
    GUniqueBuf out(n, 0, 0);
    consume(out.data(), n);
    return GConstBuf(std::move(out));
}

void ByteQueue::drop(size_t sz)
{
    if (d_size > sz) {
        consume(nullptr, sz);
        return;
    }
    if (d_size != sz) GASSERT(sz == d_size, "%d>%d", sz, d_size);
    clear();
}

} // namespace NS_UTL
