/*
 * Checks the arguments of a view's operations, reports bad ones through CHECKF and then throws or
 * returns an empty result. truncated and segmented leave this view as it is and return another one
 * into the same bytes, so nothing is copied except by copyTo.
 */
#include "core_gbufview.h"

#include <cstring>
#include <stdexcept>

const uint8_t* GBufView::dataAt(size_t offset) const
{
    if (offset < d_size) return d_data + offset;
    // Fails whenever it is reached and serves only to report; an offset equal to the size then
    // goes on to the end pointer.
    CHECKF(offset < d_size, "%d,%d", offset, d_size);
    if (offset > d_size) throw std::out_of_range("GBufView:dataAt");
    if (!CHECKF(d_data != nullptr)) return nullptr;
    return d_data + d_size;
}

const uint8_t* GBufView::end() const
{
    if (!CHECKF(d_data != nullptr)) throw std::out_of_range("GBufViewx:end");
    return d_data + d_size;
}

void GBufView::copyTo(void* dest, size_t n) const
{
    if (!CHECKF(dest != nullptr, static_cast<uint64_t>(n))) throw std::out_of_range("GBufView:copyTo");
    if (!CHECKF(n <= d_size, "%d+%d>%d", 0, n, d_size)) throw std::out_of_range("GBufView:copyTo");
    if (n) std::memcpy(dest, d_data, n);
}

GBufView GBufView::truncated(size_t n) const
{
    if (!CHECKF(n != 0)) return GBufView();
    if (!CHECKF(d_size != 0)) throw std::logic_error("GBufView:truncated");
    if (!CHECKF(n <= d_size)) throw std::length_error("GBufView:truncated");
    return GBufView(d_data, n);
}

GBufView GBufView::segmented(size_t offset, ptrdiff_t len) const
{
    if (len < 0) {
        if (!CHECKF(offset <= d_size, "%d>%d", offset, d_size)) throw std::length_error("GBufView:segmented");
        len = static_cast<ptrdiff_t>(d_size - offset);
    }
    // An explicit zero length returns before the offset is looked at, so any offset is accepted
    // with it.
    if (len == 0) return GBufView();
    if (!CHECKF(d_size != 0)) throw std::logic_error("GBufView:segmented");
    // For size 10 and n 3 the last valid offset is 7; testing n first keeps d_size - n from
    // wrapping.
    const size_t n = static_cast<size_t>(len);
    // Written so that it cannot wrap: offset + n > size.
    if (!CHECKF(n <= d_size && offset <= d_size - n, "%d+%d>%d", offset, n, d_size))
        throw std::length_error("GBufView:segmented");
    return GBufView(d_data + offset, n);
}
