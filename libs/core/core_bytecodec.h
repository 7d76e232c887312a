#pragma once
// Little-endian integers in byte buffers.
//
// Writing: putU8/putU16/putU32/putU64 store a value at a raw pointer (the
// caller owns the room), ByteWriter appends to a growing byte vector.
// Reading: getU16/getU32/getU64 load from a raw pointer the caller has checked;
// ByteReader is a bounds-checked cursor over a fixed span. A read past its end
// returns false, leaves the output and the position unchanged and sets the
// cursor's failed flag, which stays set; no read ever leaves the span.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace NS_CORE {

inline void putU8(uint8_t* p, uint8_t v)
{
    p[0] = v;
}
inline void putU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint8_t getU8(const uint8_t* p)
{
    return p[0];
}
inline uint16_t getU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t getU32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t getU64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Appends little-endian values and raw bytes to a byte vector it does not own.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : d_out(out) {}

    ByteWriter& u8(uint8_t v)
    {
        d_out.push_back(v);
        return *this;
    }
    ByteWriter& u16(uint16_t v)
    {
        uint8_t b[2];
        putU16(b, v);
        return bytes(b, 2);
    }
    ByteWriter& u32(uint32_t v)
    {
        uint8_t b[4];
        putU32(b, v);
        return bytes(b, 4);
    }
    ByteWriter& u64(uint64_t v)
    {
        uint8_t b[8];
        putU64(b, v);
        return bytes(b, 8);
    }
    ByteWriter& bytes(const void* p, size_t n)
    {
        const uint8_t* s = static_cast<const uint8_t*>(p);
        if (n) d_out.insert(d_out.end(), s, s + n);
        return *this;
    }
    ByteWriter& zeros(size_t n)
    {
        d_out.insert(d_out.end(), n, 0);
        return *this;
    }

    size_t size() const { return d_out.size(); }

private:
    std::vector<uint8_t>& d_out;
};

// Bounds-checked reading cursor over bytes it does not own.
class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const void* data, size_t size) : d_data(static_cast<const uint8_t*>(data)), d_size(data ? size : 0) {}

    [[nodiscard]] bool u8(uint8_t& v)
    {
        return fixed(v, 1, [](const uint8_t* p) { return getU8(p); });
    }
    [[nodiscard]] bool u16(uint16_t& v)
    {
        return fixed(v, 2, [](const uint8_t* p) { return getU16(p); });
    }
    [[nodiscard]] bool u32(uint32_t& v)
    {
        return fixed(v, 4, [](const uint8_t* p) { return getU32(p); });
    }
    [[nodiscard]] bool u64(uint64_t& v)
    {
        return fixed(v, 8, [](const uint8_t* p) { return getU64(p); });
    }

    // Copies n bytes to out (which has room for n).
    [[nodiscard]] bool bytes(void* out, size_t n)
    {
        if (!take(n)) return false;
        if (n) std::memcpy(out, d_data + d_pos - n, n);
        return true;
    }
    // Appends n bytes to out.
    [[nodiscard]] bool bytes(std::vector<uint8_t>& out, size_t n)
    {
        if (!take(n)) return false;
        out.insert(out.end(), d_data + d_pos - n, d_data + d_pos);
        return true;
    }
    [[nodiscard]] bool bytes(std::string& out, size_t n)
    {
        if (!take(n)) return false;
        out.append(reinterpret_cast<const char*>(d_data) + d_pos - n, n);
        return true;
    }
    // Points view at the next n bytes inside the span and moves past them.
    [[nodiscard]] bool view(const uint8_t*& out, size_t n)
    {
        if (!take(n)) return false;
        out = d_data + d_pos - n;
        return true;
    }
    [[nodiscard]] bool skip(size_t n) { return take(n); }

    size_t position() const { return d_pos; }
    size_t size() const { return d_size; }
    size_t remaining() const { return d_size - d_pos; }
    bool atEnd() const { return d_pos == d_size; }
    // True once any read has gone past the end.
    bool failed() const { return d_failed; }
    const uint8_t* current() const { return d_data + d_pos; }

private:
    bool take(size_t n)
    {
        if (d_failed || n > d_size - d_pos) {
            d_failed = true;
            return false;
        }
        d_pos += n;
        return true;
    }
    template <class T, class F>
    bool fixed(T& v, size_t n, F load)
    {
        if (!take(n)) return false;
        v = static_cast<T>(load(d_data + d_pos - n));
        return true;
    }

    const uint8_t* d_data = nullptr;
    size_t d_size = 0;
    size_t d_pos = 0;
    bool d_failed = false;
};

} // namespace NS_CORE
