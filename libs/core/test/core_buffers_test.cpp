// Buffer types: growth, conversions, ownership and the range checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_gbufview.h"
#include "core_gconstbuf.h"
#include "core_gsharedbuf.h"
#include "core_guniquebuf.h"
#include "core_varargs.h"

// Huge requests must come back as failed allocations, not sanitizer aborts.
extern "C" const char* __asan_default_options()
{
    // AddressSanitizer looks this function up by name at start-up; in a build without it, nothing
    // here calls it.
    return "allocator_may_return_null=1";
}

namespace {

using pwtest::CheckCapture;

// Taking a view lets one helper serve the buffer types that convert to it. The length comes from
// size(), so the bytes need no terminator.
std::string str(const GBufView& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

class Buffers : public CheckCapture {};

TEST_F(Buffers, ConstructionAllocatesTheRequestedRoom)
{
    // The three numbers are size, head room and tail room; with all of them 0 no block is
    // allocated.
    GUniqueBuf none(0, 0, 0);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.capacity(), 0u);

    GUniqueBuf room(0, 4, 0);
    ASSERT_NE(room.data(), nullptr);
    EXPECT_EQ(room.capacity(), 4u);
    EXPECT_EQ(room.size(), 0u);
    // The 4 bytes are all head room, so the empty window starts at the end of the block.
    EXPECT_EQ(room.data(), room.blockStart() + 4);

    GUniqueBuf copy("abcdef", 6, 2, 3);
    EXPECT_EQ(str(copy), "abcdef");
    EXPECT_EQ(copy.headRoom(), 2u);
    EXPECT_EQ(copy.tailRoom(), 3u);

    void* block = std::malloc(5);
    std::memcpy(block, "hello", 5);
    // The buffer takes over the malloc'ed block itself, as the equal pointers show, so the test
    // must not free it.
    GUniqueBuf adopted(block, 5);
    EXPECT_EQ(adopted.data(), block);
    EXPECT_EQ(str(adopted), "hello");
    EXPECT_EQ(count(), 0u);
}

TEST_F(Buffers, AppendGrowsToTheExactSize)
{
    GUniqueBuf b;
    const char ten[] = "0123456789";
    b.append(ten, 10);
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_EQ(b.headRoom(), 0u);
    b.append(ten, 10);
    EXPECT_EQ(b.capacity(), 20u);
    EXPECT_EQ(str(b), "01234567890123456789");

    // With tail room reserved, appends stay in place.
    b.reserve(0, 30);
    const uint8_t* block = b.blockStart();
    for (int i = 0; i < 3; ++i) b.append(ten, 10);
    EXPECT_EQ(b.blockStart(), block);
    EXPECT_EQ(b.size(), 50u);
}

TEST_F(Buffers, AppendFromTheOwnBlockSurvivesGrowth)
{
    GUniqueBuf b("abcdefgh", 8, 0, 0);
    b.append(b.data() + 2, 4); // forces a reallocation of the source's block
    EXPECT_EQ(str(b), "abcdefghcdef");
    b.append(b.data(), b.size());
    EXPECT_EQ(str(b), "abcdefghcdefabcdefghcdef");
}

TEST_F(Buffers, AdjustUsesHeadRoomOrGrowsExactly)
{
    GUniqueBuf b("data", 4, 4, 0);
    const uint8_t* block = b.blockStart();
    b.adjust(-4, 0);
    EXPECT_EQ(b.blockStart(), block);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b.headRoom(), 0u);
    EXPECT_EQ(str(b.segment(4, -1)), "data");

    GUniqueBuf small("data", 4, 2, 1);
    small.adjust(-4, 0);
    EXPECT_EQ(small.capacity(), 9u); // 2 more bytes of head room, tail room kept
    EXPECT_EQ(small.headRoom(), 0u);
    EXPECT_EQ(small.tailRoom(), 1u);
    EXPECT_EQ(str(small.segment(4, -1)), "data");

    GUniqueBuf r("data", 4, 2, 1);
    r.reserve(4, 0);
    EXPECT_EQ(r.headRoom(), 4u);
    EXPECT_EQ(r.tailRoom(), 1u);
    EXPECT_EQ(str(r), "data");
    EXPECT_EQ(count(), 0u);
}

TEST_F(Buffers, AdjustToANegativeLengthReportsTheBuffer)
{
    GUniqueBuf b("abcd", 4, 0, 0);
    // The new length would be 4 - 3 - 2 = -1. The error must come before any change, so the bytes
    // are compared afterwards.
    EXPECT_THROW(b.adjust(3, -2), std::out_of_range);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(lastMessage(), b.print() + ", delta=3,-2");
    EXPECT_EQ(str(b), "abcd");

    GUniqueBuf empty;
    // Here 0 - 2 + 1 = -1. Without a block there is nothing to describe, so the message holds the
    // deltas alone.
    EXPECT_THROW(empty.adjust(2, 1), std::out_of_range);
    EXPECT_EQ(lastMessage(), "2,1");
}

TEST_F(Buffers, FailedGrowthKeepsTheBuffer)
{
    GUniqueBuf b("abc", 3, 0, 0);
    const uint8_t* block = b.blockStart();
    // A request that cannot be met must leave block, capacity and contents as they were; adjust is
    // held to the same rule below.
    EXPECT_THROW(b.reserve(0, PTRDIFF_MAX - 64), std::bad_alloc);
    EXPECT_EQ(b.blockStart(), block);
    EXPECT_EQ(b.capacity(), 3u);
    EXPECT_EQ(str(b), "abc");
    EXPECT_THROW(b.adjust(-(PTRDIFF_MAX - 64), 0), std::bad_alloc);
    EXPECT_EQ(str(b), "abc");
    // SIZE_MAX plus 1 byte of head room would wrap to 0 and look like a tiny request. It has to
    // fail instead; the message shows SIZE_MAX as a signed -1.
    EXPECT_THROW(GUniqueBuf(SIZE_MAX, 1, 0), std::bad_alloc);
    EXPECT_EQ(lastMessage(), "failed mallocing -1 bytes");
}

TEST_F(Buffers, PrintDescribesWindowAndRoom)
{
    EXPECT_EQ(GUniqueBuf().print(), "nullptr");
    // Pointers print as the system's own pointer text, not as the C
    // runtime's %p (which differs between systems).
    GUniqueBuf whole("ab", 2, 0, 0);
    EXPECT_EQ(whole.print(), NS_CORE::PointerText(whole.data()) + ":2");
    GUniqueBuf room("ab", 2, 3, 4);
    EXPECT_EQ(room.print(),
              NS_CORE::PointerText(room.data()) + ":2 (" + NS_CORE::PointerText(room.blockStart()) + ":3+2+4)");
}

struct RangeCase {
    const char* name;
    std::function<void()> op;
    const char* exception; // nullptr: none
    std::vector<std::string> messages;
};

TEST_F(Buffers, RangeChecksReportAndThrow)
{
    GUniqueBuf u("abcd", 4, 0, 0);
    GConstBuf c("abcd", 4);
    GBufView v(c);
    char dest[8] = {};
    const std::vector<RangeCase> cases = {
        {"unique dataAt past end", [&] { u.dataAt(5); }, "GUniqueBuf:dataAt", {"5,4"}},
        {"const dataAt past end", [&] { c.dataAt(9); }, "GConstBuf:dataAt", {"9,4"}},
        {"view dataAt past end", [&] { v.dataAt(SIZE_MAX); }, "GBufView:dataAt", {"-1,4"}},
        {"const copyTo null", [&] { c.copyTo(nullptr, 2); }, "GConstBuf:copyTo", {"2"}},
        {"const copyTo too long", [&] { c.copyTo(dest, 5); }, "GConstBuf:copyTo", {"0+5>4"}},
        {"const copyTo null, n 0", [&] { c.copyTo(nullptr, 0); }, nullptr, {}},
        {"view copyTo null, n 0", [&] { v.copyTo(nullptr, 0); }, "GBufView:copyTo", {"0"}},
        {"view copyTo too long", [&] { v.copyTo(dest, 5); }, "GBufView:copyTo", {"0+5>4"}},
        {"copyFrom null", [&] { u.copyFrom(nullptr, 2, 0); }, "GUniqueBuf:copyFrom", {"2"}},
        {"copyFrom wraps", [&] { u.copyFrom("xy", 2, SIZE_MAX); }, "GUniqueBuf:copyFrom", {"-1+2>4"}},
        {"copyFrom too long", [&] { u.copyFrom("xyz", 3, 2); }, "GUniqueBuf:copyFrom", {"2+3>4"}},
        {"view truncated 0", [&] { EXPECT_TRUE(v.truncated(0).empty()); }, nullptr, {""}},
        {"view truncated long", [&] { v.truncated(5); }, "GBufView:truncated", {""}},
        {"view truncated empty", [&] { GBufView().truncated(1); }, "GBufView:truncated", {""}},
        {"view segmented past end", [&] { v.segmented(5, -1); }, "GBufView:segmented", {"5>4"}},
        {"view segmented wraps", [&] { v.segmented(SIZE_MAX, 2); }, "GBufView:segmented", {"-1+2>4"}},
        {"view segmented empty", [&] { GBufView().segmented(0, 1); }, "GBufView:segmented", {""}},
        {"view end null", [&] { GBufView().end(); }, "GBufViewx:end", {""}},
        {"view span empty", [&] { EXPECT_TRUE(GBufView().span().empty()); }, nullptr, {""}},
        {"unique as too short", [&] { EXPECT_EQ(u.as<double>(), nullptr); }, nullptr, {"double"}},
        {"unique as at offset", [&] { EXPECT_EQ(u.as<int>(1), nullptr); }, nullptr, {"int"}},
        {"unique as offset wraps", [&] { EXPECT_EQ(u.as<int>(SIZE_MAX - 1), nullptr); }, nullptr, {"int"}},
        {"view as too short", [&] { EXPECT_EQ(v.as<double>(), nullptr); }, nullptr, {"double"}},
        {"segment too long", [&] { EXPECT_TRUE(u.segment(2, 3).empty()); }, nullptr, {"2+3>4"}},
        {"segment wraps", [&] { EXPECT_TRUE(u.segment(SIZE_MAX, 2).empty()); }, nullptr, {"-1+2>4"}},
        {"segment rest past end", [&] { EXPECT_TRUE(u.segment(5, -1).empty()); }, nullptr, {"5,4"}},
        {"segment rest at end", [&] { EXPECT_TRUE(u.segment(4, -1).empty()); }, nullptr, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        pwtest::reports().clear();
        std::string thrown;
        try {
            tc.op();
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, tc.exception ? tc.exception : "");
        EXPECT_EQ(messages(), tc.messages);
    }
    EXPECT_EQ(str(u), "abcd"); // no failed write touched the bytes
    EXPECT_EQ(str(c), "abcd");
}

TEST_F(Buffers, DataAtTheEndReportsAndGivesTheEndPointer)
{
    GConstBuf c("abcd", 4);
    // The position just past the last byte is reported but still returned; only positions beyond
    // it throw, as in the table above.
    EXPECT_EQ(c.dataAt(4), c.data() + 4);
    EXPECT_EQ(lastMessage(), "4,4");
    GConstBuf empty;
    pwtest::reports().clear();
    EXPECT_EQ(empty.dataAt(0), nullptr);
    // An empty buffer gives two reports for one call, the range and then an empty text, and a null
    // pointer.
    EXPECT_EQ(messages(), (std::vector<std::string>{"0,0", ""}));
}

TEST_F(Buffers, ConstTruncateAndSegment)
{
    GConstBuf c("abcdefgh", 8);
    EXPECT_EQ(str(c.segmented(2, -1)), "cdefgh");
    EXPECT_EQ(str(c.truncated(3)), "cde");
    EXPECT_THROW(c.truncated(4), std::length_error);
    EXPECT_THROW(c.segmented(2, 2), std::length_error);
    EXPECT_EQ(lastMessage(), "2+2>3");
    c.segmented(3, -1); // offset = size, len -1: empty
    EXPECT_EQ(c.data(), nullptr);
    EXPECT_THROW(c.truncated(1), std::logic_error);
    EXPECT_THROW(c.segmented(0, 1), std::logic_error);
    GConstBuf d("ab", 2);
    d.truncated(0);
    EXPECT_EQ(d.data(), nullptr);
}

TEST_F(Buffers, SharedToUniqueStealsOrCopies)
{
    GUniqueBuf u("payload", 7, 3, 5);
    // The address serves as proof: while it stays the same through the conversions, the block was
    // handed over and not copied.
    const uint8_t* window = u.data();
    GSharedBuf one(std::move(u));
    EXPECT_EQ(u.data(), nullptr);
    EXPECT_EQ(one.data(), window);
    EXPECT_EQ(one.useCount(), 1);
    // As sole holder, the shared buffer gives its block away with the head and tail room intact,
    // and is left empty.
    GUniqueBuf back = one.toUnique();
    EXPECT_EQ(back.data(), window);
    EXPECT_EQ(back.headRoom(), 3u);
    EXPECT_EQ(back.tailRoom(), 5u);
    EXPECT_EQ(one.data(), nullptr);

    GSharedBuf first(std::move(back));
    GSharedBuf second = first;
    EXPECT_EQ(first.useCount(), 2);
    // With a second holder the bytes must be copied, and the copy has no spare room. first still
    // gives up its share, so second's count drops to 1.
    GUniqueBuf copy = first.toUnique();
    EXPECT_NE(copy.data(), window);
    EXPECT_EQ(copy.headRoom(), 0u);
    EXPECT_EQ(copy.tailRoom(), 0u);
    EXPECT_EQ(str(copy), "payload");
    // Writing to the copy must not show through the block that second still holds.
    copy.copyFrom("X", 1, 0);
    EXPECT_EQ(second.data(), window);
    EXPECT_EQ(str(second), "payload");
    EXPECT_EQ(second.useCount(), 1);
    EXPECT_EQ(count(), 0u);

    GSharedBuf none;
    EXPECT_EQ(none.toUnique().data(), nullptr);
}

TEST_F(Buffers, EmptyUniqueToSharedLeavesTheSource)
{
    GUniqueBuf u(0, 4, 0);
    // With no bytes in the window there is nothing to share: the result is empty and the source
    // keeps its reserved block, despite the move.
    GSharedBuf s(std::move(u));
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_NE(u.data(), nullptr);
}

TEST_F(Buffers, MovedViewOwnsACopy)
{
    char* foreign = new char[6];
    std::memcpy(foreign, "remote", 6);
    GConstBuf view;
    view.setView(foreign, 6);
    EXPECT_TRUE(view.isView());
    GConstBuf moved(std::move(view));
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_TRUE(moved.isOwn());
    // Releasing the viewed memory before the comparison proves that the move took a copy instead
    // of carrying the foreign pointer along.
    delete[] foreign;
    EXPECT_EQ(str(moved), "remote");

    GConstBuf assigned;
    char local[3] = {'x', 'y', 'z'};
    GConstBuf v2;
    v2.setView(local, 3);
    assigned = std::move(v2);
    // Changing the source afterwards shows the same for move assignment.
    local[0] = '!';
    EXPECT_EQ(str(assigned), "xyz");
}

TEST_F(Buffers, ConstBufStates)
{
    GConstBuf own("abc", 3);
    const uint8_t* p = own.data();
    GConstBuf other = own.share(); // own -> shared in place, no copy
    EXPECT_TRUE(own.isShared());
    EXPECT_EQ(own.data(), p);
    EXPECT_EQ(other.data(), p);
    EXPECT_EQ(own.useCount(), 2);

    GSharedBuf s = other.toShared();
    EXPECT_EQ(other.data(), nullptr);
    EXPECT_EQ(s.data(), p);
    EXPECT_EQ(s.useCount(), 2);

    own.makeUnique(); // shared with s: copied
    EXPECT_TRUE(own.isOwn());
    EXPECT_NE(own.data(), p);
    EXPECT_EQ(str(own), "abc");

    GConstBuf fromShared(s);
    EXPECT_EQ(fromShared.data(), p);
    s.reset();
    GUniqueBuf stolen = fromShared.toUnique(); // only holder now: stolen
    EXPECT_EQ(stolen.data(), p);

    char bytes[2] = {'h', 'i'};
    GConstBuf view;
    view.setView(bytes, 2);
    GConstBuf shared = view.share();
    EXPECT_TRUE(view.isShared());
    EXPECT_NE(view.data(), reinterpret_cast<uint8_t*>(bytes));
    EXPECT_EQ(shared.data(), view.data());

    GConstBuf v3;
    v3.setView(bytes, 2);
    GUniqueBuf u3 = v3.toUnique();
    EXPECT_EQ(str(u3), "hi");
    EXPECT_NE(u3.data(), reinterpret_cast<uint8_t*>(bytes));

    GConstBuf fromUnique;
    GUniqueBuf src("xyz", 3, 1, 1);
    const uint8_t* sp = src.data();
    fromUnique = std::move(src);
    EXPECT_EQ(fromUnique.data(), sp);
    EXPECT_TRUE(fromUnique.isOwn());
    EXPECT_EQ(GConstBuf().share().data(), nullptr);
    EXPECT_EQ(GConstBuf().toShared().data(), nullptr);
    EXPECT_EQ(count(), 0u);
}

TEST_F(Buffers, ViewsOfBuffers)
{
    GConstBuf c("abcdef", 6);
    GBufView v = c;
    EXPECT_EQ(v.data(), c.data());
    // Unlike GConstBuf, a view returns a new view and stays whole, so the next call again counts
    // from the start of "abcdef".
    EXPECT_EQ(str(v.segmented(1, 2)), "bc");
    EXPECT_EQ(str(v.segmented(2, -1)), "cdef");
    EXPECT_TRUE(v.segmented(6, -1).empty());
    EXPECT_EQ(str(v.truncated(2)), "ab");
    EXPECT_EQ(v.end(), c.data() + 6);
    EXPECT_EQ(v.span().size(), 6u);
    GUniqueBuf u("12345678", 8, 0, 0);
    // 8 bytes give 8 / 4 = 2 ints, and an int at offset 4 ends exactly at the end, which is still
    // in range.
    EXPECT_EQ(u.span<int>().size(), 2u);
    EXPECT_EQ(u.as<int>(4), reinterpret_cast<int*>(u.data() + 4));
    EXPECT_EQ(count(), 0u);
}

TEST_F(Buffers, SharedBufCopiesShareTheBlock)
{
    GSharedBuf a("abc", 3);
    GSharedBuf b = a;
    GSharedBuf c;
    c = b;
    EXPECT_EQ(a.useCount(), 3);
    // Moving transfers c's share without adding one, so the count remains 3 with a, b and d.
    GSharedBuf d(std::move(c));
    EXPECT_EQ(c.data(), nullptr);
    EXPECT_EQ(d.data(), a.data());
    EXPECT_EQ(a.useCount(), 3);
}

} // namespace
