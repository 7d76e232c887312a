// The process pieces of the layer through its own interface only, so that
// the same tests run against each backend (Linux, and Windows under wine).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plat_process.h"

using namespace NS_PLAT;

namespace {

constexpr size_t k_blockBytes = 64u << 20;
constexpr int64_t k_blockKiB = static_cast<int64_t>(k_blockBytes / 1024);
constexpr size_t k_page = 4096;

int64_t difference(uint64_t later, uint64_t earlier)
{
    return static_cast<int64_t>(later) - static_cast<int64_t>(earlier);
}

} // namespace

TEST(PlatProcessMemory, ResidentAndPeakAreKnown)
{
    MemoryUse use;
    ASSERT_TRUE(processMemoryUse(&use));
    // A test program holds at least its code and heap: more than 100 KiB, far
    // less than 16 GiB (figures in bytes would be above that).
    EXPECT_GT(use.residentKiB, 100u);
    EXPECT_LT(use.residentKiB, 16u << 20);
    EXPECT_GE(use.peakResidentKiB, use.residentKiB);
}

// Memory the process writes to counts at once; once it is given back the
// figure now falls while the peak keeps it.
TEST(PlatProcessMemory, WrittenMemoryCountsAndThePeakKeepsIt)
{
    MemoryUse before, during, after;
    ASSERT_TRUE(processMemoryUse(&before));
    {
        std::unique_ptr<char[]> block(new char[k_blockBytes]);
        // Volatile stores: one per page, which the compiler must keep.
        volatile char* bytes = block.get();
        for (size_t i = 0; i < k_blockBytes; i += k_page) bytes[i] = 1;
        ASSERT_TRUE(processMemoryUse(&during));
    }
    ASSERT_TRUE(processMemoryUse(&after));

    const int64_t grown = difference(during.residentKiB, before.residentKiB);
    EXPECT_GE(grown, k_blockKiB * 7 / 8);
    EXPECT_LT(grown, k_blockKiB * 2);
    EXPECT_GE(during.peakResidentKiB, during.residentKiB);
    // The system may count the last pages it handed out a little late, so the
    // peak is held to the block, not to the exact figure seen above.
    EXPECT_GE(difference(after.peakResidentKiB, before.residentKiB), k_blockKiB * 7 / 8);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back in its quarantine: the block
    // stays resident.
#else
    EXPECT_LT(difference(after.residentKiB, during.residentKiB), -k_blockKiB / 2);
#endif
}
