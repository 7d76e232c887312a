#pragma once
// Template operations of GUniqueBuf.

#include "core_guniquebuf.h"

template <typename T>
T* GUniqueBuf::as()
{
    if (sizeof(T) > d_size) {
        GASSERT(sizeof(T) <= size(), ::NS_CORE::TypeName(typeid(T)));
        return nullptr;
    }
    return reinterpret_cast<T*>(d_data);
}

template <typename T>
T* GUniqueBuf::as(size_t offset)
{
    // Testing the size first keeps the subtraction from wrapping: with 10 bytes and a 4-byte T,
    // offset 6 passes and 7 fails.
    if (sizeof(T) > d_size || offset > d_size - sizeof(T)) {
        PW_GASSERT_FAILED("offset + sizeof(T) <= size()", ::NS_CORE::TypeName(typeid(T)));
        return nullptr;
    }
    return reinterpret_cast<T*>(d_data + offset);
}

template <typename T>
std::span<T> GUniqueBuf::span()
{
    if (!CHECKF(d_size != 0 && d_data != nullptr)) return {};
    return std::span<T>(reinterpret_cast<T*>(d_data), d_size / sizeof(T));
}
