/*
 * Keeps a window (d_data, d_size) over bytes held by d_shared, by d_own or by someone else, and
 * converts between these three states. Narrowing changes the window and not the block, so each
 * conversion has to pass on the window together with the block. Bytes are copied when they are
 * foreign, or when a buffer must own them alone while others still share the block.
 */
#include "core_gconstbuf.h"

#include <cstring>
#include <new>
#include <stdexcept>

GConstBuf::GConstBuf(const void* src, size_t size)
{
    if (size == 0) return;
    void* p = std::malloc(size);
    if (!CHECKF(p != nullptr, "failed mallocing %d bytes", size)) throw std::bad_alloc();
    // Without a source the block is still allocated, but its bytes are uninitialised.
    if (src) std::memcpy(p, src, size);
    d_own = NS_CORE::MemBlock::adopt(p, size);
    d_data = d_own.data;
    d_size = size;
}

GConstBuf::GConstBuf(const GSharedBuf& shared)
{
    if (!shared.d_data || shared.d_size == 0) return;
    if (shared.d_block) {
        d_shared = shared.d_block;
        d_data = shared.d_data;
        d_size = shared.d_size;
        return;
    }
    *this = GConstBuf(shared.d_data, shared.d_size);
}

GConstBuf::GConstBuf(GSharedBuf&& shared)
{
    if (!shared.d_data || shared.d_size == 0) return;
    if (shared.d_block) {
        d_shared = std::move(shared.d_block);
        d_data = shared.d_data;
        d_size = shared.d_size;
        // The source has given up its block, so it must not keep a window into it. In the
        // block-less case below the bytes are copied and the source keeps its window.
        shared.d_data = nullptr;
        shared.d_size = 0;
        return;
    }
    *this = GConstBuf(shared.d_data, shared.d_size);
}

GConstBuf::GConstBuf(GUniqueBuf&& unique) noexcept
{
    *this = std::move(unique);
}

GConstBuf& GConstBuf::operator=(GUniqueBuf&& unique) noexcept
{
    d_shared.reset();
    d_own = std::move(unique.d_block);
    // The window is taken over as it is, because it may start inside the block rather than at its
    // beginning.
    d_data = unique.d_data;
    d_size = unique.d_size;
    unique.d_data = nullptr;
    unique.d_size = 0;
    return *this;
}

GConstBuf::GConstBuf(GConstBuf&& other)
{
    *this = std::move(other);
}

GConstBuf& GConstBuf::operator=(GConstBuf&& other)
{
    if (this == &other) return *this;
    // The copy made here owns its bytes or is empty, so the nested assignment takes the plain path
    // below and does not come back here. If the allocation throws, both buffers are still
    // unchanged.
    if (other.isView()) {
        // The target of a move never refers to foreign bytes.
        GConstBuf copy(other.d_data, other.d_size);
        *this = std::move(copy);
        other.reset();
        return *this;
    }
    d_shared = std::move(other.d_shared);
    d_own = std::move(other.d_own);
    d_data = other.d_data;
    d_size = other.d_size;
    other.d_data = nullptr;
    other.d_size = 0;
    return *this;
}

const uint8_t* GConstBuf::dataAt(size_t offset) const
{
    if (offset < d_size) return d_data + offset;
    CHECKF(offset < d_size, "%d,%d", offset, d_size);
    if (offset > d_size) throw std::out_of_range("GConstBuf:dataAt");
    if (!CHECKF(d_data != nullptr)) return nullptr;
    return d_data + d_size;
}

void GConstBuf::copyTo(void* dest, size_t n) const
{
    // Returns before dest is checked, so null is accepted here with n = 0; GBufView::copyTo
    // rejects it.
    if (n == 0) return;
    if (!CHECKF(dest != nullptr, static_cast<uint64_t>(n))) throw std::out_of_range("GConstBuf:copyTo");
    if (!CHECKF(n <= d_size, "%d+%d>%d", 0, n, d_size)) throw std::out_of_range("GConstBuf:copyTo");
    std::memcpy(dest, d_data, n);
}

GConstBuf& GConstBuf::truncated(size_t n)
{
    if (!CHECKF(n != 0)) {
        reset();
        return *this;
    }
    if (!CHECKF(d_data != nullptr)) throw std::logic_error("GConstBuf:truncated");
    if (!CHECKF(n <= d_size)) throw std::length_error("GConstBuf:truncated");
    // The block keeps its full size; no memory is given back.
    d_size = n;
    return *this;
}

GConstBuf& GConstBuf::segmented(size_t offset, ptrdiff_t len)
{
    if (len < 0) {
        if (!CHECKF(offset <= d_size, "%d>%d", offset, d_size)) throw std::length_error("GConstBuf:segmented");
        len = static_cast<ptrdiff_t>(d_size - offset);
    }
    if (len == 0) {
        reset();
        return *this;
    }
    if (!CHECKF(d_data != nullptr)) throw std::logic_error("GConstBuf:segmented");
    const size_t n = static_cast<size_t>(len);
    // Written so that it cannot wrap: offset + n > size.
    if (!CHECKF(n <= d_size && offset <= d_size - n, "%d+%d>%d", offset, n, d_size))
        throw std::length_error("GConstBuf:segmented");
    // Offsets count from the current window, not from the block: segmented(4, 3) leaves bytes 4 to
    // 6, and a following segmented(1, -1) leaves 5 and 6.
    d_data += offset;
    d_size = n;
    return *this;
}

// Changes this buffer too: it ends up shared, and while both buffers live, makeUnique or toUnique
// on either has to copy.
GConstBuf GConstBuf::share()
{
    if (!d_data) return GConstBuf();
    if (!d_shared) {
        if (d_own.data) {
            // The own block becomes the shared block in place (no copy).
            d_shared = std::make_shared<NS_CORE::MemBlock>(std::move(d_own));
        } else {
            // This buffer moves over to the copy as well, so that both refer to one block. A view
            // of zero bytes produces no block, and both end up empty.
            GSharedBuf copy(d_data, d_size);
            d_shared = std::move(copy.d_block);
            d_data = copy.d_data;
            if (!d_shared) return GConstBuf();
        }
    }
    GConstBuf result;
    result.d_shared = d_shared;
    result.d_data = d_data;
    result.d_size = d_size;
    return result;
}

GSharedBuf GConstBuf::toShared()
{
    if (!d_data) return GSharedBuf();
    GSharedBuf result;
    if (d_shared) {
        // Moving the block instead of copying the pointer keeps the use count down, so a sole
        // holder's bytes can later become unique without a copy.
        result = GSharedBuf(std::move(d_shared), d_data, d_size);
    } else if (d_own.data) {
        auto block = std::make_shared<NS_CORE::MemBlock>(std::move(d_own));
        result = GSharedBuf(std::move(block), d_data, d_size);
    } else if (d_size) {
        result = GSharedBuf(d_data, d_size);
    }
    reset();
    return result;
}

void GConstBuf::makeUnique()
{
    if (!d_data || d_own.data) return;
    if (d_shared) {
        // GSharedBuf::toUnique takes the memory itself when this was the last holder and copies
        // the window otherwise.
        GUniqueBuf unique = toShared().toUnique();
        *this = std::move(unique);
        return;
    }
    GConstBuf copy(d_data, d_size);
    *this = std::move(copy);
}

GUniqueBuf GConstBuf::toUnique()
{
    if (!d_data) return GUniqueBuf();
    makeUnique();
    // The cast is allowed because after makeUnique the bytes lie in d_own, which is memory from
    // malloc and not a constant object.
    GUniqueBuf result(std::move(d_own), const_cast<uint8_t*>(d_data), d_size);
    d_data = nullptr;
    d_size = 0;
    return result;
}
