#include "core_guniquebuf.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core_varargs.h"

GUniqueBuf::GUniqueBuf(size_t size, size_t headRoom, size_t tailRoom)
{
    allocate(size, headRoom, tailRoom);
}

GUniqueBuf::GUniqueBuf(const void* src, size_t size, size_t headRoom, size_t tailRoom)
{
    allocate(size, headRoom, tailRoom);
    if (src && size) std::memcpy(d_data, src, size);
}

void GUniqueBuf::allocate(size_t size, size_t headRoom, size_t tailRoom)
{
    size_t total = 0;
    const bool overflow =
        __builtin_add_overflow(size, headRoom, &total) || __builtin_add_overflow(total, tailRoom, &total);
    if (!overflow && total == 0) return;
    void* p = overflow ? nullptr : std::malloc(total);
    if (!CHECKF(p != nullptr, "failed mallocing %d bytes", overflow ? SIZE_MAX : total)) throw std::bad_alloc();
    d_block = NS_CORE::MemBlock::adopt(p, total);
    d_data = d_block.data + headRoom;
    d_size = size;
}

void GUniqueBuf::adoptImpl(void* block, size_t capacity, size_t size) noexcept
{
    if (!block || capacity == 0) return;
    d_block = NS_CORE::MemBlock::adopt(block, capacity);
    d_data = d_block.data;
    d_size = size <= capacity ? size : capacity;
}

GUniqueBuf GUniqueBuf::adopt(void* block, size_t capacity, size_t size) noexcept
{
    GUniqueBuf b;
    b.adoptImpl(block, capacity, size);
    return b;
}

GUniqueBuf::GUniqueBuf(GUniqueBuf&& other) noexcept
    : d_block(std::move(other.d_block)), d_data(other.d_data), d_size(other.d_size)
{
    other.d_data = nullptr;
    other.d_size = 0;
}

GUniqueBuf& GUniqueBuf::operator=(GUniqueBuf&& other) noexcept
{
    if (this != &other) {
        d_block = std::move(other.d_block);
        d_data = other.d_data;
        d_size = other.d_size;
        other.d_data = nullptr;
        other.d_size = 0;
    }
    return *this;
}

void GUniqueBuf::reset() noexcept
{
    d_block.reset();
    d_data = nullptr;
    d_size = 0;
}

uint8_t* GUniqueBuf::dataAt(size_t offset)
{
    if (offset < d_size) return d_data + offset;
    CHECKF(offset < d_size, "%d,%d", offset, d_size);
    if (offset > d_size) throw std::out_of_range("GUniqueBuf:dataAt");
    if (!CHECKF(d_data != nullptr)) return nullptr;
    return d_data + d_size;
}

void GUniqueBuf::append(const void* src, size_t n)
{
    if (n == 0) return;
    if (!CHECKF(src != nullptr, static_cast<uint64_t>(n))) throw std::out_of_range("GUniqueBuf:append");
    if (n > static_cast<size_t>(PTRDIFF_MAX)) {
        CHECKF(n <= static_cast<size_t>(PTRDIFF_MAX), "failed mallocing %d bytes", n);
        throw std::bad_alloc();
    }
    const size_t oldSize = d_size;
    // A source inside this buffer's own block moves with it when the block grows.
    const uint8_t* s = static_cast<const uint8_t*>(src);
    const bool inside = d_block.data && s >= d_block.data && s < d_block.data + d_block.size;
    const size_t srcOffset = inside ? static_cast<size_t>(s - d_block.data) : 0;
    if (n > tailRoom() || !d_data) {
        adjust(0, static_cast<ptrdiff_t>(n));
    } else {
        d_size += n;
    }
    if (inside) s = d_block.data + srcOffset;
    std::memmove(d_data + oldSize, s, n);
}

void GUniqueBuf::adjust(ptrdiff_t front, ptrdiff_t back)
{
    // Without data the window counts as empty at position 0: front -4 and back 10 allocate 14
    // bytes, all of them window. The 128-bit type keeps back - front from overflowing.
    if (!d_data) {
        __int128 len = static_cast<__int128>(back) - front;
        if (len >= 0) {
            reset();
            allocate(static_cast<size_t>(len), 0, 0);
            return;
        }
        CHECKF(len >= 0, "%d,%d", static_cast<int64_t>(front), static_cast<int64_t>(back));
        throw std::out_of_range("GUniqueBuf:adjust");
    }
    // A negative front extends the window at its start, a positive one drops bytes there. From
    // size 20, front -4 and back 6 give 30, while front 5 and back 0 give 15.
    const __int128 newLen = static_cast<__int128>(d_size) + back - front;
    if (!CHECKF(newLen >= 0 && newLen <= static_cast<__int128>(PTRDIFF_MAX), "%s, delta=%d,%d", print(),
                static_cast<int64_t>(front), static_cast<int64_t>(back)))
        throw std::out_of_range("GUniqueBuf:adjust");
    const __int128 head = static_cast<__int128>(headRoom());
    const __int128 tail = static_cast<__int128>(tailRoom());
    if (!(-static_cast<__int128>(front) <= head && static_cast<__int128>(back) <= tail)) {
        // PTRDIFF_MIN has no positive counterpart, so -front below would overflow.
        if (front == PTRDIFF_MIN) {
            CHECKF(front != PTRDIFF_MIN, "failed mallocing %d bytes", SIZE_MAX);
            throw std::bad_alloc();
        }
        reserve(-front, back);
    }
    // reserve keeps the old window and only relocates it, so the edges move afterwards; if it
    // throws, the window is as before.
    d_data += front;
    d_size = static_cast<size_t>(newLen);
}

void GUniqueBuf::reserve(ptrdiff_t wantHead, ptrdiff_t wantTail)
{
    const size_t head = headRoom();
    const size_t tail = tailRoom();
    const size_t cap = d_block.size;
    if (wantHead > 0 && static_cast<size_t>(wantHead) > head) {
        const size_t extraHead = static_cast<size_t>(wantHead) - head;
        const size_t extraTail =
            (wantTail > 0 && static_cast<size_t>(wantTail) > tail) ? static_cast<size_t>(wantTail) - tail : 0;
        size_t newCap = 0;
        const bool overflow =
            __builtin_add_overflow(cap, extraHead, &newCap) || __builtin_add_overflow(newCap, extraTail, &newCap);
        void* p = overflow ? nullptr : std::malloc(newCap);
        if (!CHECKF(p != nullptr, overflow ? SIZE_MAX : newCap)) throw std::bad_alloc();
        uint8_t* block = static_cast<uint8_t*>(p);
        if (cap) std::memcpy(block + extraHead, d_block.data, cap);
        d_block = NS_CORE::MemBlock::adopt(block, newCap);
        d_data = block + wantHead;
        return;
    }
    if (wantTail > 0 && static_cast<size_t>(wantTail) > tail) {
        size_t newCap = 0;
        const bool overflow = __builtin_add_overflow(cap - tail, static_cast<size_t>(wantTail), &newCap);
        void* p = overflow ? nullptr : std::realloc(d_block.data, newCap);
        // A failed realloc leaves the old block in place: the buffer is unchanged.
        if (!CHECKF(p != nullptr, overflow ? SIZE_MAX : newCap)) throw std::bad_alloc();
        const size_t offset = head;
        d_block.data = static_cast<uint8_t*>(p);
        d_block.size = newCap;
        d_data = d_block.data + offset;
    }
}

void GUniqueBuf::copyFrom(const void* src, size_t n, size_t offset)
{
    if (n == 0) return;
    if (!CHECKF(src != nullptr, static_cast<uint64_t>(n))) throw std::out_of_range("GUniqueBuf:copyFrom");
    if (!CHECKF(n <= d_size && offset <= d_size - n, "%d+%d>%d", offset, n, d_size))
        throw std::out_of_range("GUniqueBuf:copyFrom");
    std::memmove(d_data + offset, src, n);
}

GBufView GUniqueBuf::segment(size_t offset, ptrdiff_t size) const
{
    if (size > 0) {
        const size_t n = static_cast<size_t>(size);
        if (n > d_size || offset > d_size - n) {
            PW_GASSERT_FAILED("offset + size <= d_size", "%d+%d>%d", offset, n, d_size);
            return GBufView();
        }
        return GBufView(d_data + offset, n);
    }
    if (size < 0) {
        if (offset >= d_size) {
            if (offset != d_size) GASSERT(offset == d_size, "%d,%d", offset, d_size);
            return GBufView();
        }
        return GBufView(d_data + offset, d_size - offset);
    }
    return GBufView();
}

std::string GUniqueBuf::print() const
{
    if (!d_data) return "nullptr";
    if (d_data == d_block.data && d_size == d_block.size)
        return NS_CORE::VarArgs::format("%p:%d", static_cast<const void*>(d_data), d_size);
    return NS_CORE::VarArgs::format("%p:%d (%p:%d+%d+%d)", static_cast<const void*>(d_data), d_size,
                                    static_cast<const void*>(d_block.data), headRoom(), d_size, tailRoom());
}
