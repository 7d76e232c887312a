#pragma once
// GBufView: a non-owning view {pointer, length} of bytes that live elsewhere.
// Every buffer type converts to a view of its window; a view is valid only
// while the bytes it refers to live.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core_assert.h"
#include "core_memblock.h"

class GBufView {
public:
    GBufView() noexcept = default;
    GBufView(const void* data, size_t size) noexcept
        : d_data(static_cast<const uint8_t*>(data)), d_size(data ? size : 0)
    {}
    // The bytes of a text (not its terminator).
    GBufView(std::string_view text) noexcept
        : d_data(reinterpret_cast<const uint8_t*>(text.data())), d_size(text.data() ? text.size() : 0)
    {}

    const uint8_t* data() const noexcept { return d_data; }
    size_t size() const noexcept { return d_size; }
    bool empty() const noexcept { return d_size == 0; }
    std::string_view toStringView() const noexcept
    {
        return std::string_view(reinterpret_cast<const char*>(d_data), d_size);
    }

    // d_data + offset for offset < size. offset = size reports and gives the
    // end pointer; beyond it reports and throws std::out_of_range.
    const uint8_t* dataAt(size_t offset) const;
    // d_data + size; a view without data reports and throws.
    const uint8_t* end() const;
    // Copies the first n bytes to dest (dest must not be null, even for n = 0).
    void copyTo(void* dest, size_t n) const;
    // A new view of the first n bytes.
    GBufView truncated(size_t n) const;
    // A new view of len bytes from offset; len < 0 means up to the end.
    GBufView segmented(size_t offset, ptrdiff_t len) const;

    // Typed pointer to the window start; null when the window is shorter than T.
    template <typename T>
    const T* as() const
    {
        if (sizeof(T) > d_size) {
            GASSERT(sizeof(T) <= size(), ::NS_CORE::TypeName(typeid(T)));
            return nullptr;
        }
        return reinterpret_cast<const T*>(d_data);
    }
    // The window as a span of whole T elements; an empty window reports.
    template <typename T = uint8_t>
    std::span<const T> span() const
    {
        if (!CHECKF(d_size != 0 && d_data != nullptr)) return {};
        return std::span<const T>(reinterpret_cast<const T*>(d_data), d_size / sizeof(T));
    }

private:
    const uint8_t* d_data = nullptr;
    size_t d_size = 0;
};
