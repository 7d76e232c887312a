#pragma once
// GConstBuf: read-only bytes that either share a block (d_shared), own one
// alone (d_own), or merely refer to bytes that belong to someone else (a view).
// A moved GConstBuf never refers to foreign bytes: moving a view gives the
// target a private copy.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core_gbufview.h"
#include "core_gsharedbuf.h"
#include "core_guniquebuf.h"
#include "core_memblock.h"

class GConstBuf {
public:
    GConstBuf() noexcept = default;
    // Copies size bytes (src must hold them) into an own block.
    GConstBuf(const void* src, size_t size);
    // Shares the block; a block-less shared buffer is copied into an own block.
    GConstBuf(const GSharedBuf& shared);
    GConstBuf(GSharedBuf&& shared);
    // Adopts the unique buffer's block as own block with its window.
    GConstBuf(GUniqueBuf&& unique) noexcept;
    GConstBuf& operator=(GUniqueBuf&& unique) noexcept;

    GConstBuf(GConstBuf&& other);
    GConstBuf& operator=(GConstBuf&& other);
    GConstBuf(const GConstBuf&) = delete;
    GConstBuf& operator=(const GConstBuf&) = delete;
    ~GConstBuf() = default;

    const uint8_t* data() const noexcept { return d_data; }
    size_t size() const noexcept { return d_size; }
    bool empty() const noexcept { return d_size == 0; }
    GBufView view() const noexcept { return GBufView(d_data, d_size); }
    operator GBufView() const noexcept { return view(); }

    bool isShared() const noexcept { return d_shared != nullptr; }
    bool isOwn() const noexcept { return d_own.data != nullptr; }
    bool isView() const noexcept { return d_data && !d_shared && !d_own.data; }
    long useCount() const noexcept { return d_shared.use_count(); }

    // Refers to foreign bytes without copying them (both blocks released).
    void setView(const void* bytes, size_t size) noexcept;
    void reset() noexcept;

    // d_data + offset for offset < size (offset = size: report, end pointer;
    // beyond: report, std::out_of_range "GConstBuf:dataAt").
    const uint8_t* dataAt(size_t offset) const;
    // Copies the first n bytes of the window to dest; n = 0 does nothing.
    void copyTo(void* dest, size_t n) const;
    // Keeps the first n bytes in place.
    GConstBuf& truncated(size_t n);
    // Narrows the window in place to len bytes from offset (len < 0: to the end).
    GConstBuf& segmented(size_t offset, ptrdiff_t len);

    // A second buffer over the same bytes (own and view become shared first).
    GConstBuf share();
    // Hands the bytes out as a shared buffer and empties this one.
    GSharedBuf toShared();
    // Afterwards the buffer owns its bytes alone.
    void makeUnique();
    // Moves the bytes out as a unique buffer and empties this one.
    GUniqueBuf toUnique();

    template <typename T>
    const T* as() const
    {
        return view().as<T>();
    }

private:
    std::shared_ptr<NS_CORE::MemBlock> d_shared;
    NS_CORE::MemBlock d_own;
    const uint8_t* d_data = nullptr;
    size_t d_size = 0;
};

#include "core_gconstbuf_inline.h"
