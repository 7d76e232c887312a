// TCP stream over real loopback sockets: reads bounded by the request, the
// peer's close and reset, a peer that vanishes or stops reading while we
// write, properties, and the constructor's refusals.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "com2_tcpstreamconnection.h"
#include "com2_testsupport.h"
#include "plat_process.h"
#include "plat_socket.h"

namespace {

using c2test::countReports;
using c2test::RecordingOwner;
using c2test::reports;
using NS_COM2::StreamConnection;
using NS_COM2::TcpStreamConnection;

// One connected loopback pair: the accepted side for the stream, the
// connecting side for the test to play the peer with plain socket calls.
struct TcpPair {
    NS_CORE::SmartSocket accepted;
    NS_PLAT::SOCKET peer = INVALID_SOCKET;
    sockaddr_in peerAddress{}; // the connecting side as the accepted side sees it

    TcpPair()
    {
        const c2test::LoopbackPair p;
        accepted = NS_CORE::SmartSocket(p.accepted);
        peer = p.connecting;
        peerAddress = p.acceptedPeer;
    }
    ~TcpPair()
    {
        if (peer != INVALID_SOCKET) NS_PLAT::closesocket(peer);
    }
    uint16_t peerPort() const { return ntohs(peerAddress.sin_port); }
    void write(const std::string& s) { ASSERT_EQ(NS_PLAT::sendSocket(peer, s.data(), s.size(), 0), ssize_t(s.size())); }
    // Closes the peer with a reset instead of an orderly close.
    void reset()
    {
        linger l{1, 0};
        NS_PLAT::setSocketOption(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close()
    {
        NS_PLAT::closesocket(peer);
        peer = INVALID_SOCKET;
    }
    // Reads what is there without waiting.
    std::string readAvailable()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = c2test::recvNow(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

int pendingInSocket(NS_PLAT::SOCKET s)
{
    return NS_PLAT::receivedBytesWaiting(s);
}

// The stream is driven by the event loop here: nothing is read or written until runUntil or
// runPasses gives it a turn.
class TcpStream : public c2test::StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        pair = std::make_unique<TcpPair>();
        stream = std::make_unique<TcpStreamConnection>(&owner, std::move(pair->accepted), pair->peerAddress);
    }
    void TearDown() override
    {
        // The stream goes first, while the pair, the owner it was given a pointer to and the base
        // fixture's set-up still exist.
        stream.reset();
        pair.reset();
        StreamTest::TearDown();
    }
    RecordingOwner owner;
    std::unique_ptr<TcpPair> pair;
    std::unique_ptr<TcpStreamConnection> stream;
};

TEST_F(TcpStream, StartsUpWithNameAndProperties)
{
    EXPECT_TRUE(stream->isUp());
    EXPECT_EQ(owner.ups, 0);
    EXPECT_STREQ(stream->typeName(), "tcp");
    const std::string port = std::to_string(pair->peerPort());
    EXPECT_EQ(stream->name(), "127.0.0.1:" + port);
    EXPECT_EQ(stream->property("tcp/port"), port);
    EXPECT_EQ(stream->property("tcp/ip"), "127.0.0.1");
    EXPECT_EQ(stream->property("crypt/type"), "");
    EXPECT_EQ(stream->streamProperty("stream/type"), "tcp");
    EXPECT_EQ(stream->propertyNames(), (std::set<std::string>{"tcp/ip", "tcp/port"}));
    // Nothing asked for yet: no interest registered, and the socket is non-blocking.
    EXPECT_FALSE(stream->isWaitingOnRead());
    EXPECT_FALSE(stream->isWaitingOnWrite());
    EXPECT_TRUE(NS_PLAT::isSocketNonBlocking(stream->socket()));
    EXPECT_TRUE(stream->isConsistent());
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(TcpStream, ReadTakesNoMoreThanTheRequestAndLeavesTheRestInTheSocket)
{
    pair->write("0123456789");
    // All ten bytes must have arrived before the request is made. Otherwise a read of four could
    // be due to a late segment and not to the limit of the request.
    ASSERT_TRUE(runUntil([&] { return pendingInSocket(stream->socket()) == 10; }));
    stream->waitFor(4, 0);
    EXPECT_TRUE(stream->isWaitingOnRead());
    ASSERT_TRUE(runUntil([&] { return !owner.data.empty(); }));
    EXPECT_EQ(owner.data[0], "0123");
    EXPECT_EQ(pendingInSocket(stream->socket()), 6);
    // With the request answered the stream stops reading.
    EXPECT_FALSE(stream->isWaitingOnRead());
    // Extra turns of the loop would bring out a second delivery if the stream were still reading
    // without a request.
    runPasses(5);
    EXPECT_EQ(owner.data.size(), 1u);
    EXPECT_EQ(pendingInSocket(stream->socket()), 6);
    EXPECT_TRUE(stream->isConsistent());

    // Minimum 1 delivers whatever one read brings: the 6 bytes left over, although 100 were
    // allowed. With the first 4 that makes 10 received.
    stream->waitFor(100, 1);
    ASSERT_TRUE(runUntil([&] { return owner.data.size() == 2; }));
    EXPECT_EQ(owner.data[1], "456789");
    EXPECT_EQ(stream->bytesReceived(), 10u);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(TcpStream, RequestFilledOverSeveralSegments)
{
    stream->waitFor(6, 0);
    pair->write("ab");
    // Waiting for the first two bytes keeps the kernel from joining both writes into one read.
    // Room for 4 is then left, so "cdef" completes the request and "gh" stays in the socket.
    ASSERT_TRUE(runUntil([&] { return stream->filled() == 2; }));
    EXPECT_TRUE(owner.data.empty());
    EXPECT_TRUE(stream->isConsistent());
    pair->write("cdefgh");
    ASSERT_TRUE(runUntil([&] { return !owner.data.empty(); }));
    EXPECT_EQ(owner.data[0], "abcdef");
    EXPECT_EQ(pendingInSocket(stream->socket()), 2);
}

TEST_F(TcpStream, PeerCloseGivesDisconnectedOnce)
{
    stream->waitFor(16, 1);
    pair->close();
    ASSERT_TRUE(runUntil([&] { return !owner.downs.empty(); }));
    runPasses(5);
    ASSERT_EQ(owner.downs.size(), 1u);
    EXPECT_EQ(owner.downs[0].status, 900u);
    EXPECT_EQ(owner.downs[0].reason, "disconnected");
    EXPECT_TRUE(stream->isDown());
    EXPECT_FALSE(stream->isWaitingOnRead());
    EXPECT_TRUE(stream->isConsistent());
    EXPECT_EQ(c2test::countLines("COM2::TcpStreamConnection::disconnect - status=Link down, reason=disconnected"), 1);
    // The socket stays open until the stream is destroyed.
    EXPECT_TRUE(NS_PLAT::isOpenSocket(stream->socket()));
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(TcpStream, PeerResetGivesReadError108)
{
    stream->waitFor(16, 1);
    pair->reset();
    ASSERT_TRUE(runUntil([&] { return !owner.downs.empty(); }));
    ASSERT_EQ(owner.downs.size(), 1u);
    EXPECT_EQ(owner.downs[0].status, 900u);
    if (NS_PLAT::platformName().rfind("win", 0) == 0) {
        // Winsock's read reports the reset; wine's own wait takes the reset
        // off the socket first, and the read then sees an orderly end.
        EXPECT_TRUE(owner.downs[0].reason == "read error 108" || owner.downs[0].reason == "disconnected")
            << owner.downs[0].reason;
    } else {
        EXPECT_EQ(owner.downs[0].reason, "read error 108");
    }
    EXPECT_TRUE(stream->isDown());
}

TEST_F(TcpStream, PeerVanishingMidWriteGivesWriteError)
{
    const std::string chunk(256 * 1024, 'w');
    for (int i = 0; i < 32; ++i) stream->send(c2test::bytes(chunk));
    ASSERT_TRUE(runUntil([&] { return stream->bytesSent() > 0; }));
    pair->reset();
    ASSERT_TRUE(runUntil([&] { return !owner.downs.empty(); }));
    ASSERT_EQ(owner.downs.size(), 1u);
    EXPECT_EQ(owner.downs[0].status, 900u);
    EXPECT_TRUE(std::regex_match(owner.downs[0].reason, std::regex("write error [0-9]+"))) << owner.downs[0].reason;
    EXPECT_EQ(stream->queuedBytes(), 0);
    EXPECT_TRUE(stream->isConsistent());
}

TEST_F(TcpStream, PeerThatStopsReadingKeepsDataQueuedUntilItReadsAgain)
{
    int small = 16384;
    NS_PLAT::setSocketOption(stream->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string sent;
    for (int i = 0; i < 128; ++i) {
        const std::string part(65536, static_cast<char>('a' + i % 26));
        sent += part;
        stream->send(c2test::bytes(part));
    }
    EXPECT_EQ(stream->queuedBytes(), int64_t(sent.size()));
    // Let the socket buffers fill: the rest must stay queued, write interest on.
    uint64_t last = ~0ull;
    ASSERT_TRUE(runUntil([&] {
        const bool settled = stream->bytesSent() == last && last != 0;
        last = stream->bytesSent();
        return settled;
    }));
    runPasses(20);
    EXPECT_LT(stream->bytesSent(), sent.size());
    EXPECT_TRUE(stream->isWaitingOnWrite());
    EXPECT_EQ(owner.lowWaters, 0);
    EXPECT_TRUE(stream->isConsistent());
    EXPECT_EQ(stream->queuedBytes(), int64_t(sent.size() - stream->bytesSent()));

    std::string got;
    ASSERT_TRUE(runUntil([&] {
        got += pair->readAvailable();
        return got.size() == sent.size();
    })) << got.size()
        << " of " << sent.size() << " sent " << stream->bytesSent() << " w " << stream->isWaitingOnWrite();
    EXPECT_TRUE(got == sent);
    ASSERT_TRUE(runUntil([&] { return owner.lowWaters == 1; }));
    EXPECT_FALSE(stream->isWaitingOnWrite());
    EXPECT_EQ(stream->queuedBytes(), 0);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(TcpStream, BothWaysByteExact)
{
    std::string in;
    // Each delivery uses up its request, so the owner asks again from inside the callback. Without
    // that, reading would stop after at most 997 bytes.
    owner.onData = [&](StreamConnection* s, GUniqueBuf&) { s->waitFor(997, 1); };
    stream->waitFor(997, 1);
    std::string toPeer, toStream;
    for (int i = 0; i < 300; ++i) {
        // Lengths vary from piece to piece: i = 3 gives 1 + 21 = 22 bytes, i = 299 gives 1 + 2093
        // % 1500 = 594. The byte values cover the whole range, zero included.
        toPeer += std::string(1 + i * 7 % 1500, static_cast<char>(i));
        toStream += std::string(1 + i * 13 % 900, static_cast<char>(255 - i));
    }
    stream->send(c2test::bytes(toPeer));
    // This is one send that must take everything while the loop is not running, so toStream, at
    // most 300 x 900 = 270000 bytes, has to fit into the socket buffers.
    pair->write(toStream);
    std::string got;
    ASSERT_TRUE(runUntil([&] {
        got += pair->readAvailable();
        return got.size() == toPeer.size() && owner.allData.size() == toStream.size();
    }));
    EXPECT_TRUE(got == toPeer);
    EXPECT_TRUE(owner.allData == toStream);
    EXPECT_EQ(stream->bytesSent(), toPeer.size());
    EXPECT_EQ(stream->bytesReceived(), toStream.size());
}

// Moving the stream's kernel registrations off the thread and back keeps
// the pending request and its read interest.
TEST_F(TcpStream, DetachAndAttachKeepTheInterest)
{
    stream->waitFor(3, 0);
    EXPECT_TRUE(stream->isWaitingOnRead());
    stream->detach();
    EXPECT_TRUE(stream->isDetached());
    pair->write("xyz");
    // The bytes reach the kernel, but a detached stream gets no events and so delivers nothing.
    runPasses(5);
    EXPECT_TRUE(owner.data.empty());
    stream->attach();
    EXPECT_TRUE(stream->isWaitingOnRead());
    ASSERT_TRUE(runUntil([&] { return !owner.data.empty(); }));
    EXPECT_EQ(owner.data[0], "xyz");
    // A second detach of a detached stream is refused.
    stream->detach();
    stream->detach();
    EXPECT_EQ(reports().size(), 1u);
    // Attached again so that TearDown does not destroy a detached stream.
    stream->attach();
}

// Readiness events handed in by the test, one at a time, so that what a
// single event does can be counted.
class ManualTcp : public TcpStreamConnection {
public:
    using TcpStreamConnection::handleSocketEvent;
    using TcpStreamConnection::TcpStreamConnection;
};

class TcpEvents : public c2test::StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        pair = std::make_unique<TcpPair>();
        stream = std::make_unique<ManualTcp>(&owner, std::move(pair->accepted), pair->peerAddress);
    }
    void TearDown() override
    {
        stream.reset();
        pair.reset();
        StreamTest::TearDown();
    }
    void waitPending(size_t n)
    {
        for (int i = 0; i < 1000 && pendingInSocket(stream->socket()) != int(n); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(pendingInSocket(stream->socket()), int(n));
    }
    RecordingOwner owner;
    std::unique_ptr<TcpPair> pair;
    std::unique_ptr<ManualTcp> stream;
};

TEST_F(TcpEvents, OneReadPerEventNeverBeyondTheRequest)
{
    pair->write("0123456789");
    waitPending(10);
    stream->waitFor(4, 0);
    stream->handleSocketEvent(NS_KERN::SocketEvent::READ);
    ASSERT_EQ(owner.data.size(), 1u);
    EXPECT_EQ(owner.data[0], "0123");
    EXPECT_EQ(pendingInSocket(stream->socket()), 6);
    // No request: the event reads nothing and drops the read interest.
    stream->handleSocketEvent(NS_KERN::SocketEvent::READ);
    EXPECT_EQ(pendingInSocket(stream->socket()), 6);
    EXPECT_FALSE(stream->isWaitingOnRead());

    // One event, one recv: a request of 100 with all of them as minimum takes
    // the 6 there are and waits for the rest.
    stream->waitFor(100, 100);
    stream->handleSocketEvent(NS_KERN::SocketEvent::READ);
    // The request still has room for 94 bytes and stays open, so the next event tries another read
    // and finds the socket empty.
    EXPECT_EQ(stream->filled(), 6u);
    EXPECT_EQ(owner.data.size(), 1u);
    // Nothing more there: would-block is logged and ignored.
    stream->handleSocketEvent(NS_KERN::SocketEvent::READ);
    EXPECT_EQ(c2test::countLines("COM2::TcpStreamConnection::readFromSocket - read would block \\(WIN32\\)"), 1);
    EXPECT_TRUE(stream->isUp());
    EXPECT_TRUE(stream->isConsistent());
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(TcpEvents, OneSendPerEventOfTheOldestBufferOnly)
{
    stream->send(c2test::filled(1000, 'a'));
    stream->send(c2test::filled(1000, 'b'));
    EXPECT_TRUE(stream->isWaitingOnWrite());
    stream->handleSocketEvent(NS_KERN::SocketEvent::WRITE);
    EXPECT_EQ(stream->bytesSent(), 1000u);
    EXPECT_EQ(stream->queuedBytes(), 1000);
    EXPECT_TRUE(stream->isWaitingOnWrite());
    EXPECT_EQ(owner.lowWaters, 0);
    stream->handleSocketEvent(NS_KERN::SocketEvent::WRITE);
    EXPECT_EQ(stream->bytesSent(), 2000u);
    EXPECT_FALSE(stream->isWaitingOnWrite());
    EXPECT_EQ(owner.lowWaters, 1);
    // Nothing queued: the event only removes the interest.
    stream->handleSocketEvent(NS_KERN::SocketEvent::WRITE);
    EXPECT_EQ(stream->bytesSent(), 2000u);
    std::string got;
    for (int i = 0; i < 1000 && got.size() < 2000; ++i) {
        got += pair->readAvailable();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, std::string(1000, 'a') + std::string(1000, 'b'));
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(TcpEvents, ExceptionTakesTheStreamDownAndLaterEventsAreRefused)
{
    // An exception event files a report and also takes the stream down. The READ that follows adds
    // a second report but no second Down.
    stream->handleSocketEvent(NS_KERN::SocketEvent::EXCEPTION);
    EXPECT_EQ(reports().size(), 1u);
    ASSERT_EQ(owner.downs.size(), 1u);
    EXPECT_EQ(owner.downs[0].status, 900u);
    EXPECT_EQ(owner.downs[0].reason, "exception");
    stream->handleSocketEvent(NS_KERN::SocketEvent::READ);
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(owner.downs.size(), 1u);
}

TEST_F(TcpEvents, UnknownEventIsReported)
{
    // A value the handler does not know costs one report and leaves the stream up.
    stream->handleSocketEvent(static_cast<NS_KERN::SocketEvent>(7));
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(stream->isUp());
}

// No pair is set up, because each test builds its own stream and expects the constructor to throw.
class TcpStreamConstruction : public c2test::StreamTest {};

TEST_F(TcpStreamConstruction, RefusedSocketsThrowWithTheirTexts)
{
    RecordingOwner owner;
    sockaddr_in peer{};
    try {
        TcpStreamConnection s(&owner, NS_CORE::SmartSocket(), peer);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "COM2:TcpStreamConnection - empty");
    }
    EXPECT_EQ(reports().size(), 1u);

    // A handle that is no open socket cannot be made non-blocking.
    const NS_PLAT::SOCKET unused = 1000;
    ASSERT_FALSE(NS_PLAT::isOpenSocket(unused));
    try {
        TcpStreamConnection s(&owner, NS_CORE::SmartSocket(unused), peer);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "COM2:TcpStreamConnection - nonblocking");
    }
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_TRUE(owner.downs.empty());
}

} // namespace
