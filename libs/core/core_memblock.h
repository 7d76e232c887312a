#pragma once
// One block of C-heap memory (malloc/realloc/free). The buffer types own a
// MemBlock directly or share one through std::shared_ptr<MemBlock>, made with
// make_shared so that block header and control block are one allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace NS_CORE {

struct MemBlock {
    uint8_t* data = nullptr; // null when empty
    size_t size = 0;         // bytes allocated

    MemBlock() noexcept = default;
    // Copies n bytes; a null pointer or n = 0 gives an empty block.
    // Allocation failure: check report, then std::bad_alloc.
    MemBlock(const void* bytes, size_t n);
    ~MemBlock() { std::free(data); }

    MemBlock(MemBlock&& other) noexcept : data(other.data), size(other.size)
    {
        other.data = nullptr;
        other.size = 0;
    }
    MemBlock& operator=(MemBlock&& other) noexcept
    {
        if (this != &other) {
            std::free(data);
            data = other.data;
            size = other.size;
            other.data = nullptr;
            other.size = 0;
        }
        return *this;
    }
    MemBlock(const MemBlock&) = delete;
    MemBlock& operator=(const MemBlock&) = delete;

    // Takes a block allocated with malloc (nothing is copied).
    static MemBlock adopt(void* block, size_t n) noexcept
    {
        MemBlock b;
        b.data = static_cast<uint8_t*>(block);
        b.size = block ? n : 0;
        return b;
    }
    // Hands the memory out; the block is empty afterwards.
    uint8_t* release() noexcept
    {
        uint8_t* p = data;
        data = nullptr;
        size = 0;
        return p;
    }
    void reset() noexcept
    {
        std::free(data);
        data = nullptr;
        size = 0;
    }
};

// Readable (demangled) name of a type, for check messages.
std::string TypeName(const std::type_info& type);

} // namespace NS_CORE

// A GASSERT failure whose condition is already known to be false, reported
// with the condition's readable text (the evaluated form is written so that it
// cannot wrap, which would not read as the condition).
#define PW_GASSERT_FAILED(conditionText, ...)                                                                          \
    (::NS_CORE::Assert::assertLevel() < 1 ||                                                                           \
     ::NS_CORE::Assert::failed(conditionText, PW_SITE_FILE, __LINE__, 1, ::NS_CORE::Assert::message(__VA_ARGS__)))
