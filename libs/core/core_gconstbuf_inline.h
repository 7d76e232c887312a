/*
 * Points a GConstBuf at foreign bytes or at nothing, releasing whichever block it held before
 * replacing the window.
 */
#pragma once
// Inline operations of GConstBuf.

#include "core_gconstbuf.h"

inline void GConstBuf::setView(const void* bytes, size_t size) noexcept
{
    d_shared.reset();
    d_own.reset();
    d_data = static_cast<const uint8_t*>(bytes);
    d_size = bytes ? size : 0;
}

inline void GConstBuf::reset() noexcept
{
    d_shared.reset();
    d_own.reset();
    d_data = nullptr;
    d_size = 0;
}
