#pragma once
// GSharedBuf: read-only bytes in a block shared between holders
// (std::shared_ptr of MemBlock). Copies share the block; toUnique steals the
// block when this is its only holder and copies the window otherwise.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core_gbufview.h"
#include "core_guniquebuf.h"
#include "core_memblock.h"

class GSharedBuf {
public:
    GSharedBuf() noexcept = default;
    // Allocates size bytes and copies them from src (null src: contents
    // undefined); size 0 gives an empty buffer.
    GSharedBuf(const void* src, size_t size);
    // The unique buffer's block becomes the shared block (no copy); its window,
    // head and tail room stay where they are. An empty window leaves the source
    // untouched and gives an empty buffer.
    GSharedBuf(GUniqueBuf&& unique);
    GSharedBuf& operator=(GUniqueBuf&& unique);

    GSharedBuf(const GSharedBuf& other);
    GSharedBuf& operator=(const GSharedBuf& other);
    GSharedBuf(GSharedBuf&& other) noexcept;
    GSharedBuf& operator=(GSharedBuf&& other) noexcept;
    ~GSharedBuf() = default;

    const uint8_t* data() const noexcept { return d_data; }
    size_t size() const noexcept { return d_size; }
    bool empty() const noexcept { return d_size == 0; }
    GBufView view() const noexcept { return GBufView(d_data, d_size); }
    operator GBufView() const noexcept { return view(); }

    // Gives a window without a block a shared block of its own. True when the
    // buffer holds a block (or has nothing to hold), false when copying failed.
    bool ensureOwned() const noexcept;
    // Moves the bytes out and empties this buffer: the block itself when this
    // is its only holder (head and tail room kept), else a copy of the window.
    GUniqueBuf toUnique();
    // The number of holders of the shared block.
    long useCount() const noexcept { return d_block.use_count(); }
    void reset() noexcept
    {
        d_block.reset();
        d_data = nullptr;
        d_size = 0;
    }

private:
    friend class GConstBuf;

    // A window over bytes owned elsewhere (no block).
    static GSharedBuf viewOf(const uint8_t* data, size_t size) noexcept
    {
        GSharedBuf b;
        b.d_data = data;
        b.d_size = size;
        return b;
    }
    GSharedBuf(std::shared_ptr<NS_CORE::MemBlock>&& block, const uint8_t* data, size_t size) noexcept
        : d_block(std::move(block)), d_data(data), d_size(size)
    {}

    // Mutable: a copy of a block-less window first gives the source its block.
    mutable std::shared_ptr<NS_CORE::MemBlock> d_block;
    mutable const uint8_t* d_data = nullptr;
    size_t d_size = 0;
};
