/*
 * Shares a reference-counted MemBlock among buffers that each have their own window into it. A
 * buffer can also hold a window without a block; ensureOwned runs on the source of a copy or move
 * and tries to give it a block first. A copy throws when that fails, while a move carries the bare
 * window over. toUnique goes the other way and takes the memory out of the block.
 */
#include "core_gsharedbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>

GSharedBuf::GSharedBuf(const void* src, size_t size)
{
    if (size == 0) return;
    void* p = std::malloc(size);
    if (!CHECKF(p != nullptr, static_cast<uint64_t>(size))) throw std::bad_alloc();
    if (src) std::memcpy(p, src, size);
    NS_CORE::MemBlock block = NS_CORE::MemBlock::adopt(p, size);
    d_block = std::make_shared<NS_CORE::MemBlock>(std::move(block));
    d_data = d_block->data;
    d_size = size;
}

GSharedBuf::GSharedBuf(GUniqueBuf&& unique)
{
    *this = std::move(unique);
}

GSharedBuf& GSharedBuf::operator=(GUniqueBuf&& unique)
{
    // An empty source just empties this buffer and is itself left untouched.
    if (unique.d_size == 0 || !unique.d_data) {
        reset();
        return *this;
    }
    // make_shared allocates before it moves the block in, so a failure here
    // leaves the unique buffer intact.
    auto block = std::make_shared<NS_CORE::MemBlock>(std::move(unique.d_block));
    d_block = std::move(block);
    d_data = unique.d_data;
    d_size = unique.d_size;
    unique.d_data = nullptr;
    unique.d_size = 0;
    return *this;
}

GSharedBuf::GSharedBuf(const GSharedBuf& other)
{
    if (!other.ensureOwned()) {
        CHECKF(false);
        throw std::bad_alloc();
    }
    d_block = other.d_block;
    d_data = other.d_data;
    d_size = other.d_size;
}

GSharedBuf& GSharedBuf::operator=(const GSharedBuf& other)
{
    if (this == &other) return *this;
    if (!other.ensureOwned()) {
        CHECKF(false);
        throw std::bad_alloc();
    }
    d_block = other.d_block;
    d_data = other.d_data;
    d_size = other.d_size;
    return *this;
}

GSharedBuf::GSharedBuf(GSharedBuf&& other) noexcept
{
    other.ensureOwned(); // on failure the target holds the window without a block
    d_block = std::move(other.d_block);
    d_data = other.d_data;
    d_size = other.d_size;
    other.d_data = nullptr;
    other.d_size = 0;
}

GSharedBuf& GSharedBuf::operator=(GSharedBuf&& other) noexcept
{
    if (this == &other) return *this;
    // The result is ignored because a noexcept function cannot pass the failure on as an
    // exception.
    other.ensureOwned();
    d_block = std::move(other.d_block);
    d_data = other.d_data;
    d_size = other.d_size;
    other.d_data = nullptr;
    other.d_size = 0;
    return *this;
}

// Const because copying starts from a const source. The contents stay the same but data() may
// change, and pointers taken earlier still refer to the foreign bytes.
bool GSharedBuf::ensureOwned() const noexcept
{
    if (d_block || !d_data || d_size == 0) return true;
    void* p = std::malloc(d_size);
    if (!CHECKF(p != nullptr, static_cast<uint64_t>(d_size))) return false;
    std::memcpy(p, d_data, d_size);
    // make_shared allocates before it moves the block in: on failure the
    // local block still owns the copy and frees it.
    NS_CORE::MemBlock copy = NS_CORE::MemBlock::adopt(p, d_size);
    // Everything is caught, since an exception leaving a noexcept function would end the program.
    try {
        d_block = std::make_shared<NS_CORE::MemBlock>(std::move(copy));
    } catch (...) {
        CHECKF(false);
        return false;
    }
    // Switched only once the block exists, so a failure leaves the old window in place.
    d_data = d_block->data;
    return true;
}

GUniqueBuf GSharedBuf::toUnique()
{
    if (!d_data || d_size == 0) return GUniqueBuf();
    GSharedBuf tmp;
    // Moved, not copied: a second pointer to the block would raise the count and force a copy even
    // for a sole holder.
    tmp.d_block = std::move(d_block);
    tmp.d_data = d_data;
    tmp.d_size = d_size;
    d_data = nullptr;
    d_size = 0;
    // Other holders keep their block, and only the window is copied. The new buffer is complete
    // before tmp lets go of the old block, so the source bytes live long enough.
    if (!tmp.d_block || tmp.useCount() != 1) tmp = GSharedBuf(tmp.d_data, tmp.d_size);
    GASSERT(tmp.useCount() == 1);
    // Take the memory out of the shared block: its release then frees nothing.
    NS_CORE::MemBlock& shared = *tmp.d_block;
    // Offset and capacity are read before release() gives the memory up. A window of 10 bytes at
    // offset 4 in a block of 100 gives a unique buffer that owns all 100 and starts at memory + 4.
    const size_t offset = static_cast<size_t>(tmp.d_data - shared.data);
    const size_t capacity = shared.size;
    uint8_t* memory = shared.release();
    return GUniqueBuf(NS_CORE::MemBlock::adopt(memory, capacity), memory + offset, tmp.d_size);
}
