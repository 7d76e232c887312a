// Stream rules over a fake transport: one delivery per request within its
// minimum and count, the low-water callback only on the crossing, the send
// queue narrowed in place, and Down as the final state.

#include <gtest/gtest.h>

#include "com2_testsupport.h"
#include "rest_types.h"

namespace {

using c2test::bytes;
using c2test::countLines;
using c2test::countReports;
using c2test::FakeStream;
using c2test::filled;
using c2test::RecordingOwner;
using c2test::reports;
using NS_COM2::StreamConnection;

class StreamRules : public c2test::StreamTest {
protected:
    RecordingOwner owner;
    FakeStream stream{&owner};
};

TEST_F(StreamRules, ReadsOfThreeAndTwoGiveOneDeliveryOfFive)
{
    stream.waitFor(10, 4);
    EXPECT_EQ(countLines("^\\[COM2_STRM\\] COM2::StreamConnection\\(\\)::waitFor\\(10,min=4\\)$"), 1);
    EXPECT_EQ(stream.pendingCount(), 10u);
    EXPECT_EQ(stream.pendingMinimum(), 4u);
    EXPECT_EQ(stream.wantReads, 1);
    EXPECT_EQ(stream.read("abc"), 3u);
    EXPECT_TRUE(owner.data.empty());
    EXPECT_EQ(stream.space(), 7u);
    EXPECT_EQ(stream.read("de"), 2u);
    ASSERT_EQ(owner.data.size(), 1u);
    EXPECT_EQ(owner.data[0], "abcde");
    // No request, no room: nothing more is read until the next waitFor.
    EXPECT_EQ(stream.space(), 0u);
    EXPECT_EQ(stream.read("fgh"), 0u);
    EXPECT_EQ(owner.data.size(), 1u);
    EXPECT_FALSE(stream.isReceivePending());
    EXPECT_EQ(stream.bytesReceived(), 5u);
    EXPECT_TRUE(stream.isConsistent());
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

// Minimum 0 and minimum above count both mean "exactly count"; minimum 1
// delivers whatever the first read brought.
TEST_F(StreamRules, MinimumDecidesWhenTheDeliveryComes)
{
    struct Case {
        size_t count, minimum;
        std::vector<size_t> reads;
        size_t deliveredAfter; // index of the read that completes the request
        size_t size;
    };
    const std::vector<Case> cases = {
        {4096, 0, {1000, 3000, 96}, 2, 4096},
        {4096, 1, {1}, 0, 1},
        {4096, 1, {4096}, 0, 4096},
        {8, 9, {7, 1}, 1, 8},
        {8, 8, {8}, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << "/" << c.minimum);
        RecordingOwner o;
        FakeStream s(&o);
        s.waitFor(c.count, c.minimum);
        for (size_t i = 0; i < c.reads.size(); ++i) {
            s.read(std::string(c.reads[i], 'r'));
            EXPECT_EQ(o.data.size(), i >= c.deliveredAfter ? 1u : 0u) << "after read " << i;
        }
        ASSERT_EQ(o.data.size(), 1u);
        EXPECT_EQ(o.data[0].size(), c.size);
    }
}

TEST_F(StreamRules, SecondWaitForLeavesTheFirstRequestInForce)
{
    stream.waitFor(6, 0);
    stream.read("12");
    stream.waitFor(100, 1);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(stream.pendingCount(), 6u);
    stream.read("3456");
    ASSERT_EQ(owner.data.size(), 1u);
    EXPECT_EQ(owner.data[0], "123456");
}

TEST_F(StreamRules, MisuseIsReportedAndChangesNothing)
{
    stream.waitFor(0, 0);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_FALSE(stream.isReceivePending());
    stream.send(GConstBuf());
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(stream.queuedBytes(), 0);
    EXPECT_EQ(stream.wantWrites, 0);
    // A read that reports more than the free space is ignored.
    stream.waitFor(4, 0);
    stream.reportRead(5);
    EXPECT_EQ(countReports("^0\\+5>4$"), 1);
    EXPECT_EQ(stream.filled(), 0u);
    stream.read("wxyz");
    ASSERT_EQ(owner.data.size(), 1u);
    // And a read without any request.
    stream.reportRead(1);
    EXPECT_EQ(countReports("^0\\+1>0$"), 1);
    EXPECT_EQ(owner.data.size(), 1u);
}

TEST_F(StreamRules, SendsOfHundredAndFiftyThenOneReportGiveOneLowWater)
{
    stream.send(filled(100));
    stream.send(filled(50));
    EXPECT_EQ(stream.queuedBytes(), 150);
    // Only the send into the empty queue asks the transport to write.
    EXPECT_EQ(stream.wantWrites, 1);
    EXPECT_EQ(stream.sendQueueBuffers(), 2u);
    EXPECT_TRUE(stream.isConsistent());

    // More than is queued: reported with both numbers, nothing changes.
    stream.wrote(160);
    EXPECT_EQ(countReports("^160,150$"), 1);
    EXPECT_EQ(stream.queuedBytes(), 150);
    EXPECT_EQ(stream.sendQueueBuffers(), 2u);
    EXPECT_EQ(owner.lowWaters, 0);

    stream.wrote(150);
    EXPECT_EQ(owner.lowWaters, 1);
    EXPECT_EQ(stream.queuedBytes(), 0);
    EXPECT_EQ(stream.sendQueueBuffers(), 0u);
    EXPECT_EQ(stream.bytesSent(), 150u);
    // A write of nothing crosses nothing.
    stream.wrote(0);
    EXPECT_EQ(owner.lowWaters, 1);
    EXPECT_TRUE(stream.isConsistent());
}

TEST_F(StreamRules, LowWaterCallbackOnlyOnTheCrossing)
{
    stream.setLowWaterMark(100);
    stream.send(filled(150));
    stream.wrote(30); // 120 left: above the mark
    EXPECT_EQ(owner.lowWaters, 0);
    stream.wrote(30); // 90: crossed
    EXPECT_EQ(owner.lowWaters, 1);
    stream.wrote(40); // 50: already below
    EXPECT_EQ(owner.lowWaters, 1);
    stream.send(filled(100)); // 150 again
    stream.wrote(50);         // 100: at the mark counts as crossed
    EXPECT_EQ(owner.lowWaters, 2);
}

TEST_F(StreamRules, PartialWriteNarrowsTheQueueInPlace)
{
    stream.send(bytes("ABCDE"));
    stream.send(bytes("fghi"));
    stream.wrote(7);
    EXPECT_EQ(stream.sendQueueBuffers(), 1u);
    EXPECT_EQ(stream.front(), "hi");
    EXPECT_EQ(stream.queuedBytes(), 2);
    EXPECT_EQ(owner.lowWaters, 0);
    EXPECT_TRUE(stream.isConsistent());
    // Within the first buffer.
    stream.send(bytes("jklmn"));
    stream.wrote(1);
    EXPECT_EQ(stream.front(), "i");
    EXPECT_EQ(stream.drain(), "ijklmn");
    EXPECT_EQ(owner.lowWaters, 1);
}

TEST_F(StreamRules, DownIsFinalAndTheOwnerHearsItOnce)
{
    stream.send(filled(10));
    stream.waitFor(8, 0);
    stream.read("abc");
    stream.fail(902, "bad bytes");
    ASSERT_EQ(owner.downs.size(), 1u);
    EXPECT_EQ(owner.downs[0].status, 902u);
    EXPECT_EQ(owner.downs[0].reason, "bad bytes");
    // Queued data is dropped unwritten, the request is gone.
    EXPECT_EQ(stream.queuedBytes(), 0);
    EXPECT_EQ(stream.sendQueueBuffers(), 0u);
    EXPECT_FALSE(stream.isReceivePending());
    EXPECT_EQ(stream.frontSize(), 0u);
    EXPECT_TRUE(stream.isConsistent());
    EXPECT_EQ(countLines("COM2::StreamConnection\\(\\)::changeState\\(Down\\) - Corrupt \\(bad bytes\\)"), 1);
    EXPECT_EQ(countLines("COM2::ManagedStreamConnection\\(fake:1\\)::setDown - status=Corrupt, reason='bad bytes'"), 1);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();

    stream.send(filled(3));
    stream.waitFor(4, 0);
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(stream.queuedBytes(), 0);
    EXPECT_EQ(stream.wantWrites, 1);
    EXPECT_FALSE(stream.isReceivePending());

    stream.fail(900, "again");
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_EQ(owner.downs.size(), 1u);
}

TEST_F(StreamRules, OwnerMayAskAgainFromInsideTheDelivery)
{
    int asked = 0;
    owner.onData = [&](StreamConnection* s, GUniqueBuf& d) {
        if (d.size() == 2 && asked++ == 0) s->waitFor(3, 0);
    };
    stream.waitFor(2, 0);
    stream.read("ab");
    EXPECT_TRUE(stream.isReceivePending());
    EXPECT_EQ(stream.read("cdef"), 3u);
    ASSERT_EQ(owner.data.size(), 2u);
    EXPECT_EQ(owner.data[1], "cde");
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(StreamRules, PropertiesAndPrint)
{
    EXPECT_EQ(stream.streamProperty("stream/type"), "fake");
    EXPECT_EQ(stream.streamProperty("fake/key"), "value");
    EXPECT_EQ(stream.streamProperty("other"), "");
    EXPECT_EQ(stream.streamPropertyNames(), (std::set<std::string>{"fake/key", "stream/type"}));
    stream.print(NS_CORE::NORM);
    EXPECT_EQ(countLines("COM2::StreamConnection::print - fake:1"), 1);
    stream.setName("link7");
    stream.send(filled(12));
    EXPECT_EQ(countLines("COM2::StreamConnection\\(link7\\)::send\\(12 bytes\\)"), 1);
    EXPECT_EQ(countLines("COM2::ManagedStreamConnection::handleSend\\(12 bytes\\)"), 1);
    EXPECT_EQ(countLines("^\\[COM2_STRM\\]  - 12 bytes in send queue \\(1 buffers\\)"), 1);
}

} // namespace
