// Byte queue: peeks, reads, pops and drops across segments, and the cases
// that hand out blocks without copying.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "utl_bytequeue.h"

namespace {

using NS_UTL::ByteQueue;

std::string str(const GBufView& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

class ByteQueueTest : public pwtest::CheckCapture {
protected:
    static void push(ByteQueue& q, const char* s) { q.push(GConstBuf(s, std::strlen(s))); }
};

TEST_F(ByteQueueTest, PeekReadPopAcrossSegments)
{
    ByteQueue q;
    push(q, "abc");
    GConstBuf five("defgh", 5);
    const uint8_t* fiveBlock = five.data();
    q.push(std::move(five));
    char buf[16] = {};
    ASSERT_TRUE(q.peek(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(q.size(), 8u);

    ASSERT_TRUE(q.read(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(q.segments(), 1u);

    GConstBuf rest = q.pop(4); // the remaining segment itself
    EXPECT_EQ(str(rest), "efgh");
    EXPECT_EQ(rest.data(), fiveBlock + 1); // no copy: the rest of the same block
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.segments(), 0u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(ByteQueueTest, PopsWithoutCopies)
{
    ByteQueue q;
    GConstBuf whole("segment!", 8);
    const uint8_t* block = whole.data();
    q.push(std::move(whole));
    push(q, "tail");
    GConstBuf same = q.pop(8);
    EXPECT_EQ(same.data(), block); // moved out, not copied

    GConstBuf six("abcdef", 6);
    const uint8_t* p = six.data();
    ByteQueue q2;
    q2.push(std::move(six));
    GConstBuf two = q2.pop(2);
    EXPECT_EQ(two.data(), p);
    EXPECT_EQ(str(two), "ab");
    EXPECT_EQ(two.useCount(), 2);
    char buf[4];
    ASSERT_TRUE(q2.peek(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "cdef");

    // Across segments: one new block.
    ByteQueue q3;
    push(q3, "ab");
    push(q3, "cd");
    push(q3, "ef");
    GConstBuf joined = q3.pop(5);
    EXPECT_EQ(str(joined), "abcde");
    EXPECT_EQ(q3.size(), 1u);
    EXPECT_EQ(q3.pop(1).size(), 1u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(ByteQueueTest, RefusedRequestsKeepTheQueue)
{
    ByteQueue q;
    push(q, "abc");
    push(q, "defgh");
    char buf[16];
    // The queue holds 3 + 5 = 8 bytes, so 9 are refused as a whole. The read, the peek and the pop
    // file one report each.
    EXPECT_FALSE(q.read(buf, 9));
    EXPECT_EQ(lastMessage(), "9>8");
    EXPECT_FALSE(q.peek(buf, 9));
    EXPECT_EQ(q.pop(9).data(), nullptr);
    EXPECT_EQ(q.size(), 8u);
    EXPECT_EQ(count(), 3u);
    // Asking for nothing is no refusal, and an empty buffer adds no segment, so the count stays at
    // two.
    EXPECT_TRUE(q.read(buf, 0));
    EXPECT_EQ(q.pop(0).data(), nullptr);
    q.push(GConstBuf());
    EXPECT_EQ(q.segments(), 2u);
}

TEST_F(ByteQueueTest, Drop)
{
    ByteQueue q;
    push(q, "abc");
    // Unlike a refused read or pop, an oversized drop empties the queue as well as filing a
    // report.
    q.drop(4);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(pwtest::reports().back().condition, "sz == d_size");
    EXPECT_EQ(lastMessage(), "4>3");

    pwtest::reports().clear();
    push(q, "ab");
    push(q, "cdef");
    // Removes "ab" whole and the "c" of the next segment.
    q.drop(3);
    EXPECT_EQ(q.size(), 3u);
    char buf[3];
    ASSERT_TRUE(q.read(buf, 3));
    EXPECT_EQ(std::string(buf, 3), "def");
    push(q, "xy");
    q.drop(2);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(ByteQueueTest, RandomTrafficMatchesTheStream)
{
    // The fixed seed makes a failing run repeat exactly.
    std::mt19937 rng(99);
    ByteQueue q;
    std::string in, out;
    for (int i = 0; i < 5000; ++i) {
        if (rng() % 2) {
            std::string seg(1 + rng() % 50, '\0');
            for (auto& c : seg) c = static_cast<char>('a' + rng() % 26);
            in += seg;
            q.push(GConstBuf(seg.data(), seg.size()));
        } else if (q.size()) {
            // n lies between 1 and the queue's size, so no request is refused and the report count
            // must end at 0.
            const size_t n = 1 + rng() % q.size();
            switch (rng() % 3) {
            case 0: out += str(q.pop(n)); break;
            case 1: {
                std::string b(n, '\0');
                ASSERT_TRUE(q.read(b.data(), n));
                out += b;
                break;
            }
            default: {
                std::string b(n, '\0');
                ASSERT_TRUE(q.peek(b.data(), n));
                // drop() hands out no bytes, so the peeked ones are compared with the stream
                // first.
                ASSERT_EQ(b, in.substr(out.size(), n));
                q.drop(n);
                out += b;
            }
            }
        }
        // What was pushed and not yet taken out is what the queue must hold, after every step.
        ASSERT_EQ(q.size(), in.size() - out.size());
    }
    EXPECT_EQ(out, in.substr(0, out.size()));
    EXPECT_EQ(count(), 0u);
}

} // namespace
