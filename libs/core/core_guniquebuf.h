#pragma once
// GUniqueBuf: a writable block owned alone, with head room before and tail
// room after its window so that protocol layers can prepend headers and append
// bytes in place. Growth is always to the exact size asked for, never by a
// factor: callers that append repeatedly reserve tail room first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "core_assert.h"
#include "core_gbufview.h"
#include "core_memblock.h"

class GSharedBuf;
class GConstBuf;

class GUniqueBuf {
public:
    GUniqueBuf() noexcept = default;
    // One allocation of size + headRoom + tailRoom bytes (contents undefined);
    // a total of 0 allocates nothing.
    explicit GUniqueBuf(size_t size, size_t headRoom = 0, size_t tailRoom = 0);
    // The same, then copies size bytes from src (when src is not null).
    GUniqueBuf(const void* src, size_t size, size_t headRoom, size_t tailRoom);
    // Copy of size bytes from any typed pointer (char*, const uint8_t*, ...).
    template <typename P>
    requires(std::is_pointer_v<P> && !std::is_same_v<P, void*>)
        GUniqueBuf(P src, size_t size, size_t headRoom = 0, size_t tailRoom = 0)
        : GUniqueBuf(static_cast<const void*>(src), size, headRoom, tailRoom)
    {}
    // Adopts a block allocated with malloc: the window is the whole block.
    // Only a plain void* adopts; size 0 leaves the pointer with the caller.
    template <typename P>
    requires std::is_same_v<P, void*> GUniqueBuf(P block, size_t size)
    noexcept { adoptImpl(block, size, size); }

    // Adopts a malloc block of capacity bytes whose first size bytes are the window.
    static GUniqueBuf adopt(void* block, size_t capacity, size_t size) noexcept;

    GUniqueBuf(GUniqueBuf&& other) noexcept;
    GUniqueBuf& operator=(GUniqueBuf&& other) noexcept;
    GUniqueBuf(const GUniqueBuf&) = delete;
    GUniqueBuf& operator=(const GUniqueBuf&) = delete;
    ~GUniqueBuf() = default;

    uint8_t* data() noexcept { return d_data; }
    const uint8_t* data() const noexcept { return d_data; }
    size_t size() const noexcept { return d_size; }
    bool empty() const noexcept { return d_size == 0; }
    size_t capacity() const noexcept { return d_block.size; }
    size_t headRoom() const noexcept { return d_data ? static_cast<size_t>(d_data - d_block.data) : 0; }
    size_t tailRoom() const noexcept { return d_data ? d_block.size - headRoom() - d_size : 0; }
    const uint8_t* blockStart() const noexcept { return d_block.data; }

    GBufView view() const noexcept { return GBufView(d_data, d_size); }
    operator GBufView() const noexcept { return view(); }

    // Frees the block and empties the buffer.
    void reset() noexcept;

    // d_data + offset for offset < size (offset = size: report, end pointer;
    // beyond: report, std::out_of_range "GUniqueBuf:dataAt").
    uint8_t* dataAt(size_t offset);
    // Copies n bytes after the window, growing to the exact new end when the
    // tail room is too small. src may point into this buffer's own block.
    void append(const void* src, size_t n);
    // Moves the window's start by front and its end by back.
    void adjust(ptrdiff_t front, ptrdiff_t back);
    // Guarantees at least that much head and tail room.
    void reserve(ptrdiff_t headRoom, ptrdiff_t tailRoom);
    // Copies n bytes into the window at offset.
    void copyFrom(const void* src, size_t n, size_t offset);
    // A view of part of the window; size < 0 means up to the end.
    GBufView segment(size_t offset, ptrdiff_t size) const;

    template <typename T>
    T* as();
    template <typename T>
    T* as(size_t offset);
    template <typename T = uint8_t>
    std::span<T> span();

    // "nullptr", "%p:%d" or "%p:%d (%p:%d+%d+%d)".
    std::string print() const;

private:
    friend class GSharedBuf;
    friend class GConstBuf;

    GUniqueBuf(NS_CORE::MemBlock&& block, uint8_t* data, size_t size) noexcept
        : d_block(std::move(block)), d_data(data), d_size(size)
    {}
    void adoptImpl(void* block, size_t capacity, size_t size) noexcept;
    void allocate(size_t size, size_t headRoom, size_t tailRoom);

    NS_CORE::MemBlock d_block;
    uint8_t* d_data = nullptr;
    size_t d_size = 0;
};

#include "core_guniquebuf_inline.h"
