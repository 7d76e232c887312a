// The message layer without sockets: hello and header bytes, the hello's
// version and magic rules, header validation with the part limit, parts
// skipped when absent, heartbeats, and the heartbeat rule.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com_linktestcommon.h"
#include "com_payloadframer.h"

using linktest::hex;
using NS_COM::HeartbeatCheck;
using NS_COM::HelloRecord;
using NS_COM::PayloadFramer;
using Event = NS_COM::PayloadFramer::Event;
using Failure = NS_COM::PayloadFramer::Failure;

namespace {

GConstBuf bytes(std::vector<uint8_t> v)
{
    return GConstBuf(v.data(), v.size());
}

// The last two fields of the record stay zero, because the hello tests vary just the magic, the
// version and the minimum.
GConstBuf helloBytes(uint32_t magic, uint32_t version, uint32_t minimum)
{
    return GConstBuf(PayloadFramer::encodeHello(HelloRecord{magic, version, minimum, 0, 0}));
}

GConstBuf header(uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
    return GConstBuf(PayloadFramer::encodeHeader(type, a, b, c));
}

GConstBuf text(const std::string& s)
{
    return GConstBuf(s.data(), s.size());
}

// A framer past the hello.
PayloadFramer upFramer()
{
    // Both sides use the same magic, and version 1 meets a minimum of 0 in either direction, so
    // the hello is accepted.
    PayloadFramer f(0xBEEFFEED, 1, 0);
    GConstBuf h = helloBytes(0xBEEFFEED, 1, 0);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a framer. On a mismatch the test is marked failed, but the framer is
    // still handed back.
    EXPECT_EQ(f.push(h), Event::LinkUp);
    return f;
}

} // namespace

// Pins the exact layout two peers must agree on: a hello of 24 bytes, and a header of 15 made of
// two marker bytes, one type byte and three 32-bit part lengths. Integers go out with the low byte
// first.
TEST(PayloadFramerTest, WireBytes)
{
    // 10.1.2.3 in network order.
    const uint8_t addr[4] = {10, 1, 2, 3};
    uint32_t a;
    // Copying the bytes keeps them in memory order, so the encoded hello has to show 0a 01 02 03
    // unchanged at offset 12.
    std::memcpy(&a, addr, 4);
    PayloadFramer f(0xBEEFFEED, 1, 0);
    GUniqueBuf hello = PayloadFramer::encodeHello(f.ownHello(a));
    EXPECT_EQ(hex(hello), "ed fe ef be 01 00 00 00 00 00 00 00 0a 01 02 03 00 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(PayloadFramer::encodeHeader(0, 0, 0, 0)), "05 50 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Each length has a different value, so swapped fields or a wrong byte order would show:
    // 0x01020304 becomes 04 03 02 01. The last length is far above the part limit, which shows
    // that encoding does not apply the limit; push does.
    EXPECT_EQ(hex(PayloadFramer::encodeHeader(3, 0x01020304, 5, 0xFFFFFFFF)),
              "05 50 03 04 03 02 01 05 00 00 00 ff ff ff ff");
    HelloRecord back;
    ASSERT_TRUE(PayloadFramer::decodeHello(hello, back));
    EXPECT_EQ(back.address, a);
    EXPECT_EQ(back.magic, 0xBEEFFEEDu);
    // One byte short of a full hello must be refused, not decoded from a truncated block.
    EXPECT_FALSE(PayloadFramer::decodeHello(GBufView(hello.data(), 23), back));
}

// A link needs equal magics, a remote version not below the local minimum, and a local version not
// below the remote minimum. With local 1(0), remote 7(1) passes because 1 >= 1 and 7 >= 0, while
// remote 5(2) fails because 1 < 2.
TEST(PayloadFramerTest, HelloRules)
{
    struct Case {
        uint32_t magic, version, minimum;
        Event event;
        Failure failure;
        const char* text;
    } cases[] = {
        {0xBEEFFEED, 1, 0, Event::LinkUp, Failure::None, ""},
        {0xBEEFFEED, 0, 0, Event::LinkUp, Failure::None, ""},
        {0xBEEFFEED, 7, 1, Event::LinkUp, Failure::None, ""},
        // Compared unsigned: a huge version is still above the minimum.
        {0xBEEFFEED, 0x80000000u, 1, Event::LinkUp, Failure::None, ""},
        {0xBEEFFEED, 5, 2, Event::Failed, Failure::Version, "version mismatch - local:1(0) remote:5(2)"},
        {0xBEEFFEED, 1, 0xFFFFFFFFu, Event::Failed, Failure::Version,
         "version mismatch - local:1(0) remote:1(4294967295)"},
        {0xBEEFFEEE, 1, 0, Event::Failed, Failure::HelloMagic, "invalid initial magic (0xbeeffeee vs 0xbeeffeed)"},
        {0, 0, 0, Event::Failed, Failure::HelloMagic, "invalid initial magic (0x0 vs 0xbeeffeed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new framer for each case, since the outcome of one hello would otherwise carry over
        // into the next.
        PayloadFramer f(0xBEEFFEED, 1, 0);
        EXPECT_EQ(f.waitingFor(), PayloadFramer::Hello);
        EXPECT_EQ(f.expected(), 24u);
        GConstBuf h = helloBytes(c.magic, c.version, c.minimum);
        EXPECT_EQ(f.push(h), c.event);
        EXPECT_EQ(f.failure(), c.failure);
        EXPECT_EQ(f.failText(), c.text);
        // An accepted hello is kept for the caller, and the next block wanted shrinks from the 24
        // bytes of a hello to the 15 of a header.
        if (c.event == Event::LinkUp) {
            EXPECT_EQ(f.peerHello().version, c.version);
            EXPECT_EQ(f.waitingFor(), PayloadFramer::Header);
            EXPECT_EQ(f.expected(), 15u);
        }
    }
    // A local minimum above the peer's version.
    PayloadFramer strict(0xBEEFFEED, 4, 3);
    GConstBuf h = helloBytes(0xBEEFFEED, 2, 0);
    // Local version 4 satisfies the remote minimum of 0, so the refusal comes from the other
    // direction alone: 2 < 3.
    EXPECT_EQ(strict.push(h), Event::Failed);
    EXPECT_EQ(strict.failText(), "version mismatch - local:4(3) remote:2(0)");
}

// Sends several messages through one framer, so it also shows that the framer returns to the
// header after each of them and that parts of an earlier message do not show up in a later one.
// More means another block is needed; Message means the payload is complete.
TEST(PayloadFramerTest, MessagesAndAbsentParts)
{
    PayloadFramer f = upFramer();
    // No parts: delivered right after the header.
    GConstBuf h0 = header(1, 0, 0, 0);
    ASSERT_EQ(f.push(h0), Event::Message);
    EXPECT_EQ(f.payload().type, 1u);
    EXPECT_TRUE(f.payload().data1.empty() && f.payload().data2.empty() && f.payload().data3.empty());
    EXPECT_EQ(f.waitingFor(), PayloadFramer::Header);

    // Only part 3: Data1 and Data2 are skipped.
    GConstBuf h3 = header(7, 0, 0, 5);
    ASSERT_EQ(f.push(h3), Event::More);
    EXPECT_EQ(f.waitingFor(), PayloadFramer::Data3);
    // The size wanted next is the length announced in the header, here the five bytes of "three".
    EXPECT_EQ(f.expected(), 5u);
    GConstBuf p3 = text("three");
    ASSERT_EQ(f.push(p3), Event::Message);
    EXPECT_EQ(f.payload().type, 7u);
    EXPECT_EQ(f.payload().length3, 5u);
    EXPECT_EQ(f.payload().data3.view().toStringView(), "three");
    EXPECT_TRUE(f.payload().data1.empty());

    // Parts 1 and 3; the received block becomes the part without a copy.
    GConstBuf h13 = header(2, 3, 0, 2);
    ASSERT_EQ(f.push(h13), Event::More);
    EXPECT_EQ(f.waitingFor(), PayloadFramer::Data1);
    GConstBuf p1(GUniqueBuf("one", 3));
    // The address is noted before the push, as p1 may give up its storage there. It is compared
    // afterwards and never read through.
    const uint8_t* where = p1.data();
    ASSERT_EQ(f.push(p1), Event::More);
    EXPECT_EQ(f.payload().data1.data(), where);
    EXPECT_EQ(f.waitingFor(), PayloadFramer::Data3);
    GConstBuf p2 = text("xy");
    ASSERT_EQ(f.push(p2), Event::Message);
    EXPECT_EQ(f.payload().data1.view().toStringView(), "one");
    EXPECT_EQ(f.payload().data3.view().toStringView(), "xy");

    // A heartbeat is its own event.
    GConstBuf hb = header(0, 0, 0, 0);
    EXPECT_EQ(f.push(hb), Event::Heartbeat);
    EXPECT_EQ(f.waitingFor(), PayloadFramer::Header);
}

TEST(PayloadFramerTest, HeaderFailures)
{
    struct Case {
        std::vector<uint8_t> bytes;
        Failure failure;
        const char* text;
    } cases[] = {
        {{0x50, 0x05, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Failure::HeaderMagic, "header validation failed"},
        {{0x05, 0x50, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Failure::HeartbeatParts, "header validation failed"},
        {{0x05, 0x50, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0},
         Failure::PartTooLarge,
         "part too large (4294967295 > 16777216)"},
        {{0x05, 0x50, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x01},
         Failure::PartTooLarge,
         "part too large (16777217 > 16777216)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PayloadFramer f = upFramer();
        GConstBuf b = bytes(c.bytes);
        EXPECT_EQ(f.push(b), Event::Failed);
        EXPECT_EQ(f.failure(), c.failure);
        EXPECT_EQ(f.failText(), c.text);
        // A failed framer stays failed until reset.
        GConstBuf again = header(1, 0, 0, 0);
        EXPECT_EQ(f.push(again), Event::Failed);
        f.reset();
        EXPECT_EQ(f.waitingFor(), PayloadFramer::Hello);
    }
    // Exactly the limit passes; a lowered limit is enforced.
    PayloadFramer f = upFramer();
    GConstBuf atLimit = header(1, PayloadFramer::MAX_PART_SIZE, 0, 0);
    EXPECT_EQ(f.push(atLimit), Event::More);
    PayloadFramer low = upFramer();
    low.setMaxPartSize(100);
    GConstBuf over = header(1, 0, 101, 0);
    EXPECT_EQ(low.push(over), Event::Failed);
    EXPECT_EQ(low.failText(), "part too large (101 > 100)");
}

// The framer neither collects short blocks nor splits long ones: each push must bring exactly
// expected() bytes. The hello here has 9 bytes instead of 24, and the part has 5 instead of 4.
// This failure is reported by its code, with an empty text.
TEST(PayloadFramerTest, BlocksOfTheWrongSize)
{
    PayloadFramer f(0xBEEFFEED, 1, 0);
    GConstBuf shortHello = text("too short");
    EXPECT_EQ(f.push(shortHello), Event::Failed);
    EXPECT_EQ(f.failure(), Failure::BlockSize);
    EXPECT_EQ(f.failText(), "");
    PayloadFramer g = upFramer();
    GConstBuf h = header(1, 4, 0, 0);
    ASSERT_EQ(g.push(h), Event::More);
    GConstBuf five = text("12345");
    EXPECT_EQ(g.push(five), Event::Failed);
    EXPECT_EQ(g.failure(), Failure::BlockSize);
}

TEST(PayloadFramerTest, HeartbeatRule)
{
    // Each step: bytes sent, bytes received, set up and waiting; then what
    // the rule answers and the missed count after it.
    struct Step {
        uint64_t sent, received;
        bool waiting;
        bool timeout, beat;
        uint32_t missed;
    };
    const std::vector<Step> steps = {
        {0, 0, true, false, true, 1},                                  // idle: heartbeat, one miss
        {15, 0, true, false, false, 2},                                // sent something: no heartbeat
        {0, 15, true, false, true, 0},                                 // a received heartbeat resets the count
        {0, 0, true, false, true, 1},   {0, 0, false, false, true, 0}, // not waiting (or not set up): no miss
        {0, 0, true, false, true, 1},   {0, 0, true, false, true, 2},
        {0, 0, true, true, false, 3}, // the third silent period ends the link
    };
    HeartbeatCheck check;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        const HeartbeatCheck::Action a = check.period(s.sent, s.received, s.waiting);
        EXPECT_EQ(a.timeout, s.timeout);
        EXPECT_EQ(a.sendHeartbeat, s.beat);
        EXPECT_EQ(check.missed(), s.missed);
    }
}

TEST(PayloadFramerTest, HeartbeatsOwnBytesAreNotSomethingSent)
{
    // Each step: the bytes the layer below sent during the period, and
    // whether the rule then asks for a heartbeat (which the step sends).
    struct Step {
        uint64_t sent;
        bool beat;
    };
    const std::vector<Step> steps = {
        {24, false},               // the hello
        {0, true},                 // idle
        {15, true},                // only the last heartbeat left: idle again
        {15, true},  {115, false}, // the heartbeat and a message
        {0, true},   {0, true},    // the heartbeat has not left yet
        {30, true},                // both left now
        {10, true},                // part of the last one
        {20, true},                // its rest and the one before
        {16, false},               // a heartbeat and one byte more
    };
    HeartbeatCheck check;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const HeartbeatCheck::Action a = check.period(steps[i].sent, 15, true);
        EXPECT_FALSE(a.timeout);
        EXPECT_EQ(a.sendHeartbeat, steps[i].beat);
        if (a.sendHeartbeat) {
            EXPECT_EQ(hex(check.heartbeat().view()), "05 50 00 00 00 00 00 00 00 00 00 00 00 00 00");
        }
    }
    // A new link starts without heartbeats of its own.
    (void)check.heartbeat();
    check.reset();
    EXPECT_FALSE(check.period(15, 15, true).sendHeartbeat);
}

TEST(PayloadFramerTest, ARefusedHeartbeatIsNotTakenOffLaterCounts)
{
    // The layer below refused the heartbeat: a message header of the same
    // size that leaves in the next period is something sent.
    HeartbeatCheck check;
    ASSERT_TRUE(check.period(0, 15, true).sendHeartbeat);
    (void)check.heartbeat();
    check.heartbeatRefused();
    EXPECT_FALSE(check.period(15, 15, true).sendHeartbeat);
    // One refused out of two: only the one that left is taken off.
    ASSERT_TRUE(check.period(0, 15, true).sendHeartbeat);
    (void)check.heartbeat();
    (void)check.heartbeat();
    check.heartbeatRefused();
    EXPECT_TRUE(check.period(15, 15, true).sendHeartbeat);
    (void)check.heartbeat();
    EXPECT_FALSE(check.period(30, 15, true).sendHeartbeat);
}

TEST(PayloadFramerTest, SendSide)
{
    // A layer below that takes or refuses each send.
    struct Sink : NS_COM::PayloadSink {
        uint64_t queued = 0;
        int refuse = -1; // the send (0 the header) it refuses
        int calls = 0;
        std::vector<std::string> taken;
        uint64_t queuedBytes() const override { return queued; }
        bool send(GConstBuf& b) override
        {
            if (calls++ == refuse) return false;
            taken.emplace_back(b.view().toStringView());
            return true;
        }
    };
    using Result = NS_COM::PayloadSender::Result;
    const std::string h = linktest::bytesOf(PayloadFramer::encodeHeader(7, 3, 0, 2));
    struct Case {
        const char* name;
        uint64_t queued;
        int32_t maxQueued;
        uint64_t maxBacklog;
        int refuse;
        Result result;
        std::vector<std::string> taken;
        std::string failText;
    };
    const std::vector<Case> cases = {
        {"sent, the empty part absent", 0, -1, 1000, -1, Result::Sent, {h, "abc", "de"}, ""},
        {"at the send limit", 10, 30, 1000, -1, Result::Sent, {h, "abc", "de"}, ""},
        {"over the send limit", 11, 30, 1000, -1, Result::Full, {}, ""},
        {"at the backlog limit", 980, -1, 1000, -1, Result::Sent, {h, "abc", "de"}, ""},
        {"over the backlog limit", 981, -1, 1000, -1, Result::Backlog, {}, "send queue too large (1001 > 1000)"},
        {"no backlog limit", 1ull << 40, -1, 0, -1, Result::Sent, {h, "abc", "de"}, ""},
        {"header refused", 0, -1, 1000, 0, Result::HeaderRefused, {}, "failed sending message header"},
        {"first part refused", 0, -1, 1000, 1, Result::PartRefused, {h}, "failed sending data1 (3B)"},
        {"last part refused", 0, -1, 1000, 2, Result::PartRefused, {h, "abc"}, "failed sending data3 (2B)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NS_COM::PayloadSender sender;
        sender.setMaxQueued(c.maxQueued);
        sender.setMaxBacklog(c.maxBacklog);
        Sink sink;
        sink.queued = c.queued;
        sink.refuse = c.refuse;
        GConstBuf a = text("abc"), b, d = text("de");
        EXPECT_EQ(sender.send(sink, 7, a, b, d), c.result);
        EXPECT_EQ(sink.taken, c.taken);
        if (c.result != Result::Sent && c.result != Result::Full) {
            EXPECT_EQ(sender.failText(), c.failText);
        }
    }
    // Without parts only the header goes out.
    NS_COM::PayloadSender sender;
    Sink sink;
    GConstBuf a, b, d;
    EXPECT_EQ(sender.send(sink, 0, a, b, d), Result::Sent);
    ASSERT_EQ(sink.taken.size(), 1u);
    EXPECT_EQ(hex(sink.taken[0]), "05 50 00 00 00 00 00 00 00 00 00 00 00 00 00");
}
