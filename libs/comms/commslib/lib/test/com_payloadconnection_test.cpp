// The accepting side's payload connection against a plain socket peer in Raw
// mode: hello refusals, header validation and the part limit, absent parts,
// the heartbeat rule, the send backlog limit, disconnect from inside the
// owner's call, and the encrypted connection's own rules.

#include <gtest/gtest.h>

#include <algorithm>

#include "com_linktestsupport.h"
#include "core_bytecodec.h"
#include "core_varargs.h"

using namespace linktest;
using kerntest::countLines;
using kerntest::hasLine;
using kerntest::reports;
using NS_COM::EncryptedTcpConnection;
using NS_COM::HelloRecord;
using NS_COM::PayloadFramer;

namespace {

// The magic is a parameter so that a test can send a wrong one. The address is what the peer
// claims in its hello, which may differ from the address its socket comes from.
GUniqueBuf hello(uint32_t magic, uint32_t version, uint32_t minimum, const char* address = "127.0.0.1")
{
    return PayloadFramer::encodeHello(HelloRecord{magic, version, minimum, inet_addr(address), 0});
}

// Returned as a string so that tests can append the parts directly. The lengths a, b and c are
// only announced; nothing here makes them agree with what follows.
std::string header(uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
    return bytesOf(PayloadFramer::encodeHeader(type, a, b, c));
}

class PayloadTest : public LinkFixture {
protected:
    // A Raw-mode server and a plain peer past the prefix and the server's hello.
    void start(const std::function<void(TestPayloadConnection*)>& configure = nullptr)
    {
        // The policy is set through a static call and not held by the server, so each test
        // installs its mode before a link is made instead of relying on what an earlier one left.
        installPolicy(Mode::Raw);
        d_server = std::make_unique<Server>();
        // The server calls this on a new connection before handing it the socket, so lowered
        // limits and periods hold from the first byte.
        d_server->d_configure = configure;
        // The system completes this connect from the listener's queue, before the loop has run and
        // the server has accepted.
        ASSERT_TRUE(d_peer.connect(d_server->port()));
        // 4 bytes of prefix and 24 of the server's hello. Erasing them lets later checks count
        // from the first message or heartbeat.
        ASSERT_TRUE(runUntil([&] { return d_peer.poll() && d_peer.d_in.size() >= 28; }));
        d_peer.d_in.erase(0, 28);
    }
    // start(), then the peer's hello is accepted.
    void startUp(const std::function<void(TestPayloadConnection*)>& configure = nullptr)
    {
        start(configure);
        d_peer.write(hello(0xBEEFFEED, 1, 0));
        ASSERT_TRUE(runUntil([&] { return d_server->d_ups == 1; }));
    }
    // Runs the loop while polling, because the server may close its socket only on a later pass.
    // Bytes that arrive meanwhile are kept in d_in.
    bool peerClosed()
    {
        return runUntil([&] { return !d_peer.poll(); });
    }
    RawPeer d_peer;
};

} // namespace

TEST_F(PayloadTest, HelloRefusals)
{
    struct Case {
        uint32_t magic, version, minimum;
        // A regular expression, hence the escaped parentheses.
        const char* line;
    } cases[] = {
        {0xBEEFFEED, 5, 2, "version mismatch - local:1\\(0\\) remote:5\\(2\\)"},
        {0xBEEFFEEE, 1, 0, "invalid initial magic \\(0xbeeffeee vs 0xbeeffeed\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        start();
        d_peer.write(hello(c.magic, c.version, c.minimum));
        ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
        EXPECT_EQ(d_server->d_ups, 0);
        EXPECT_TRUE(
            hasLine(std::string("\\[WARN\\] COM::PayloadConnection::handleData\\(127\\.0\\.0\\.1\\) - ") + c.line));
        EXPECT_TRUE(peerClosed());
        // RawPeer::connect overwrites its descriptor without closing it, so the old one is closed
        // before the next round connects.
        d_peer.close();
        d_server.reset();
    }
    // An older peer within the range is accepted.
    start();
    // Version 0 is accepted because the server's minimum is 0 and the peer's own minimum of 0 does
    // not exceed the server's version 1.
    d_peer.write(hello(0xBEEFFEED, 0, 0, "10.9.9.9"));
    ASSERT_TRUE(runUntil([&] { return d_server->d_ups == 1; }));
    EXPECT_EQ(d_server->d_peer_version, 0u);
    // Three names for one link: peerAddress() is the address claimed in the hello, name() is the
    // socket's, and logName() shows both.
    EXPECT_EQ(d_server->d_conn->peerAddress(), "10.9.9.9");
    EXPECT_EQ(d_server->d_conn->logName(), "10.9.9.9 (127.0.0.1)");
    EXPECT_EQ(d_server->d_conn->name(), "127.0.0.1");
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, HeaderValidation)
{
    struct Case {
        std::string bytes;
        const char* line;
    } cases[] = {
        {std::string("\x50\x05\x01", 3) + std::string(12, '\0'), "header validation failed"},
        // A heartbeat that announces a part.
        {header(0, 0, 4, 0), "header validation failed"},
        {header(1, 0xFFFFFFFF, 0, 0), "part too large \\(4294967295 > 16777216\\)"},
        {header(1, 0, 0, 16 * 1024 * 1024 + 1), "part too large \\(16777217 > 16777216\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        startUp();
        const long before = vmRssKiB();
        // vmRssKiB() returns -1 when the system gives no figure, which would make the comparison
        // below meaningless.
        ASSERT_GE(before, 0);
        d_peer.write(c.bytes);
        ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
        EXPECT_EQ(countLines(std::string("\\(127\\.0\\.0\\.1\\) - ") + c.line), 1);
        // Nothing was allocated for the announced part.
        EXPECT_LT(vmRssKiB() - before, 4096);
        EXPECT_TRUE(d_server->d_payloads.empty());
        EXPECT_TRUE(peerClosed());
        d_peer.close();
        d_server.reset();
        // Two of the cases expect the same text, so without clearing, the second would count the
        // first one's line too and find 2.
        kerntest::lines().clear();
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, LoweredPartLimit)
{
    startUp([](TestPayloadConnection* c) { c->setMaxPartSize(10); });
    // The limit is inclusive: a part of exactly 10 bytes passes, and 11 in the next message ends
    // the link. That one is refused on its header, as no part bytes are sent.
    d_peer.write(header(2, 10, 0, 0) + "0123456789");
    ASSERT_TRUE(runUntil([&] { return d_server->d_payloads.size() == 1; }));
    d_peer.write(header(2, 0, 11, 0));
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    EXPECT_TRUE(hasLine("\\(127\\.0\\.0\\.1\\) - part too large \\(11 > 10\\)"));
}

TEST_F(PayloadTest, MessagesWithAbsentParts)
{
    startUp();
    // Written in small pieces, split inside the header and the parts.
    const std::string stream =
        header(3, 0, 0, 0) + header(5, 0, 0, 4) + "last" + header(0, 0, 0, 0) + header(6, 2, 0, 3) + "ab" + "xyz";
    for (size_t i = 0; i < stream.size(); i += 7) {
        d_peer.write(stream.substr(i, 7));
        // Lets the server read each piece before the next is written; otherwise they could arrive
        // joined and the splits would go untested.
        spin(1);
    }
    ASSERT_TRUE(runUntil([&] { return d_server->d_payloads.size() == 3; }));
    const auto& p = d_server->d_payloads;
    // A header that announces no parts is still a message and reaches the owner.
    EXPECT_EQ(p[0].type, 3u);
    EXPECT_TRUE(p[0].data1.empty() && p[0].data2.empty() && p[0].data3.empty());
    EXPECT_EQ(p[1].type, 5u);
    EXPECT_TRUE(p[1].data1.empty() && p[1].data2.empty());
    EXPECT_EQ(partText(p[1].data3), "last");
    EXPECT_EQ(p[1].length3, 4u);
    // The heartbeat never reaches the owner.
    EXPECT_EQ(p[2].type, 6u);
    EXPECT_EQ(partText(p[2].data1), "ab");
    EXPECT_EQ(partText(p[2].data3), "xyz");
    // The reader is back at the start of a message, so no byte was left over or miscounted along
    // the way.
    EXPECT_EQ(d_server->d_conn->waitingFor(), PayloadConnection::Header);
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, SendingMessages)
{
    startUp();
    GConstBuf a, b, c;
    // Three empty buffers still send something: a bare header with a zero length for each part.
    ASSERT_TRUE(d_server->d_conn->sendPayload(1, a, b, c));
    ASSERT_TRUE(runUntil([&] { return d_peer.poll() && d_peer.d_in.size() >= 15; }));
    // The wait above ends at 15 bytes; these passes and the second poll would bring in anything
    // sent beyond them.
    spin(5);
    d_peer.poll();
    EXPECT_EQ(hex(d_peer.d_in), "05 50 01 00 00 00 00 00 00 00 00 00 00 00 00");
    d_peer.d_in.clear();

    GConstBuf x("abc", 3), y, z("de", 2);
    ASSERT_TRUE(d_server->d_conn->sendPayload(7, x, y, z));
    // 15 bytes of header, 3 of the first part and 2 of the third. The empty middle part shows only
    // as a zero length, so "abc" and "de" stand side by side.
    ASSERT_TRUE(runUntil([&] { return d_peer.poll() && d_peer.d_in.size() >= 20; }));
    EXPECT_EQ(d_peer.d_in, header(7, 3, 0, 2) + "abcde");

    // A part longer than the header can announce is refused.
    static const char small[4] = {};
    GConstBuf huge;
    // The length is 2 to the power of 32, one more than a 32-bit field can hold; cut off to 32
    // bits it would be announced as 0. Only four bytes really exist behind the view, so the
    // refusal must come before the data is touched.
    huge.setView(small, 0x100000000ull);
    GConstBuf none1, none2;
    EXPECT_FALSE(d_server->d_conn->sendPayload(1, huge, none1, none2));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].condition, "CHECKF");
    huge.reset();
}

TEST_F(PayloadTest, HeartbeatRule)
{
    // The periods are driven by hand: each call is one heartbeat period with
    // the bytes that moved in it.
    startUp();
    PayloadConnection* c = d_server->d_conn.get();
    // The handler checks that the caller is its own connection, so the real one has to be passed.
    EncryptedTcpConnection* e = c->connection();
    // Idle: one heartbeat per period, nothing when something else was sent.
    c->handleTransferCounts(e, 0, 0);
    // The arguments are bytes sent, then bytes received. The first call sent nothing and so causes
    // a heartbeat; this one sent 100 and causes none. Neither received anything, so the missed
    // count is 2 and one heartbeat goes out.
    c->handleTransferCounts(e, 100, 0);
    EXPECT_EQ(c->missedHeartbeats(), 2u);
    ASSERT_TRUE(runUntil([&] { return d_peer.poll() && d_peer.d_in.size() >= 15; }));
    spin(5);
    d_peer.poll();
    EXPECT_EQ(hex(d_peer.d_in), "05 50 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // A received heartbeat resets the count.
    c->handleTransferCounts(e, 0, 15);
    // No heartbeat message was really received here: the byte count alone resets the missed count.
    EXPECT_EQ(c->missedHeartbeats(), 0u);
    c->handleTransferCounts(e, 15, 0);
    c->handleTransferCounts(e, 15, 0);
    EXPECT_EQ(d_server->d_downs, 0);
    // The third period in a row without received bytes. The first two raised the count to 1 and 2
    // and left the link up.
    c->handleTransferCounts(e, 15, 0);
    // The link-down comes inside the call, and the server then moves the connection to deferred
    // deletion, so c is not used after this point.
    EXPECT_EQ(d_server->d_downs, 1);
    EXPECT_TRUE(hasLine("\\[WARN\\] COM::PayloadConnection::handleTransferCounts\\(127\\.0\\.0\\.1\\) - heartbeat "
                        "timeout"));
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, SilentPeerIsDroppedOnTheThirdPeriod)
{
    // With a lowered period, in real time: a peer that never says hello.
    start([](TestPayloadConnection* c) { c->setHeartbeatPeriod(20); });
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    EXPECT_EQ(countLines("heartbeat timeout"), 1);
    // It was sent heartbeats while it was silent (one per idle period).
    d_peer.poll();
    // start() removed the prefix and hello, so what is left consists of heartbeats. Their number
    // depends on timing; only whole 15-byte headers and at least one are required.
    EXPECT_GE(d_peer.d_in.size(), 15u);
    EXPECT_EQ(d_peer.d_in.size() % 15, 0u);
    // The explicit length keeps the type byte 0, at which a plain C string would end.
    EXPECT_EQ(d_peer.d_in.substr(0, 3), std::string("\x05\x50\x00", 3));
}

TEST_F(PayloadTest, SilentPeerIsDroppedThreeToFourPeriodsAfterItsLastBytes)
{
    static constexpr int64_t kPeriod = 100;
    startUp([](TestPayloadConnection* c) { c->setHeartbeatPeriod(kPeriod); });
    // The peer's last bytes, a heartbeat in the middle of a period.
    const int64_t at = midPeriod(d_server->d_accepted_at, kPeriod, nowMs());
    ASSERT_TRUE(runUntil([&] { return nowMs() >= at; }));
    d_peer.write(header(0, 0, 0, 0));
    const int64_t last = nowMs();
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    // The server stamps d_down_at in its link-down callback, so the polling interval of the wait
    // does not enter the measurement.
    EXPECT_GT(d_server->d_down_at - last, 3 * kPeriod);
    EXPECT_LE(d_server->d_down_at - last, 4 * kPeriod);
    EXPECT_EQ(countLines("heartbeat timeout"), 1);
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, PeerThatStopsReadingIsDropped)
{
    // 1 MiB, about 16 of the blocks below. The sockets' own buffers fill first, and only what they
    // no longer take counts towards the backlog.
    startUp([](TestPayloadConnection* c) { c->setMaxSendBacklog(1 << 20); });
    const std::string block(64 << 10, 'x');
    int sent = 0;
    // An upper bound of 250 MiB, so that a missing limit makes the test fail instead of running
    // on.
    for (; sent < 4000; ++sent) {
        GConstBuf a(block.data(), block.size()), b, c;
        // The link-down callback moves d_conn away, so the pointer may be null after any pass of
        // the loop and is checked before each send.
        if (!d_server->d_conn || !d_server->d_conn->sendPayload(2, a, b, c)) break;
        spin(1);
    }
    EXPECT_LT(sent, 4000);
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    // Exactly one line: the send that exceeds the limit logs it, and the link ends there instead
    // of warning again for each further block.
    EXPECT_EQ(countLines("\\[WARN\\] COM::PayloadConnection::sendPayload\\(127\\.0\\.0\\.1\\) - send queue too large "
                         "\\([0-9]+ > 1048576\\)"),
              1);
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, DisconnectInsideHandlePayload)
{
    startUp();
    std::string seen;
    // The handler disconnects before it looks at the message, the hardest order for the
    // connection, which is still inside its own data handling.
    d_server->d_on_payload = [&](PayloadConnection* c, const Payload& p) {
        c->disconnect();
        // The owner's copy is untouched by the disconnect.
        seen = partText(p.data1) + partText(p.data3);
        GConstBuf a("late", 4), b, d;
        EXPECT_FALSE(c->isConnected());
        EXPECT_FALSE(c->sendPayload(1, a, b, d));
    };
    // A second, empty message follows in the same write. If it were delivered, seen would be
    // overwritten with an empty string and another refused send reported, so the checks below
    // would notice.
    d_peer.write(header(1, 5, 0, 3) + "hello" + "abc" + header(1, 0, 0, 0));
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "helloabc");
    EXPECT_TRUE(peerClosed());
    spin(5);
    // The owner is not told, and nothing reported a callback problem (the
    // send after disconnect is the one expected report).
    EXPECT_EQ(d_server->d_downs, 0);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].message, "");
}

TEST_F(PayloadTest, PeerCloseReachesTheOwnerOnce)
{
    startUp();
    // The peer has already read the server's hello, so closing is an orderly end of stream and not
    // a reset, which would give another reason.
    d_peer.close();
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    spin(5);
    EXPECT_EQ(d_server->d_downs, 1);
    EXPECT_TRUE(hasLine("COM::PayloadConnection\\(127\\.0\\.0\\.1\\)::handleConnectionDown\\(0,Link down - "
                        "disconnected\\)"));
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, SocketThatCannotCarryAStream)
{
    installPolicy(Mode::Raw);
    d_server = std::make_unique<Server>();
    // The connection is built by hand because the listener hands over only sockets it has
    // accepted.
    d_server->d_conn = std::make_unique<TestPayloadConnection>(d_server.get(), 0xBEEFFEED, 1, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // With no usable socket behind it, this address serves only to name the link in the log lines.
    peer.sin_addr.s_addr = inet_addr("192.168.1.7");
    d_server->d_conn->setConnection(INVALID_SOCKET, &peer);
    EXPECT_EQ(d_server->d_downs, 0); // told on the next pass, not inside the call
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    // The end anchor makes sure that the stream's reason is the last thing on the line.
    EXPECT_EQ(countLines("\\[WARN\\] COM::EncryptedTcpConnection::makeTcpStream\\(192\\.168\\.1\\.7\\) - "
                         "COM2:TcpStreamConnection - empty$"),
              1);
    EXPECT_TRUE(hasLine("handleConnectionDown\\(0,failed creating stream \\(COM2:TcpStreamConnection - empty\\)\\)"));
    spin(5);
    EXPECT_EQ(d_server->d_downs, 1);
}

TEST_F(PayloadTest, UnknownModeClosesTheSocket)
{
    // A value outside the modes used elsewhere in these tests. It gets through the policy and is
    // found out only when the accepted link is set up.
    installPolicy(static_cast<Mode>(7));
    d_server = std::make_unique<Server>();
    ASSERT_TRUE(d_peer.connect(d_server->port()));
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    EXPECT_TRUE(peerClosed());
    // The socket is closed before a prefix or hello was written, so the peer sees nothing but the
    // end.
    EXPECT_TRUE(d_peer.d_in.empty());
    EXPECT_TRUE(hasLine("unknown encryption mode 7"));
}

TEST_F(PayloadTest, EncryptedConnectionRules)
{
    struct Owner : EncryptedTcpConnection::Owner {
        void handleConnectionUp(EncryptedTcpConnection*) override {}
        void handleConnectionDown(EncryptedTcpConnection*, const std::string& n, uint32_t s,
                                  const std::string& r) override
        {
            // Name, status and reason are joined into one string so that a single comparison
            // covers all three.
            downs.push_back(n + "|" + std::to_string(s) + "|" + r);
        }
        void handleData(EncryptedTcpConnection*, GConstBuf&) override {}
        void handleSendReady(EncryptedTcpConnection*) override {}
        void handleSendQueueLow(EncryptedTcpConnection*, uint32_t) override {}
        void handleTransferCounts(EncryptedTcpConnection*, uint32_t s, uint32_t r) override
        {
            counts.push_back({s, r});
        }
        std::vector<std::string> downs;
        std::vector<std::pair<uint32_t, uint32_t>> counts;
    } owner;
    // Declared after its owner and therefore destroyed before it, so the owner pointer stays valid
    // throughout.
    EncryptedTcpConnection e(&owner);
    // Down: no stream, so the calls are refused.
    EXPECT_FALSE(e.expect(24));
    EXPECT_FALSE(e.send(GConstBuf("x", 1)));
    e.setTransferCountsPeriod(20000);
    e.handleMagic(EncryptedTcpConnection::Magic, 0x20406080);
    // One report for each of the four calls. Clearing them lets the later counts start from zero.
    EXPECT_EQ(reports().size(), 4u);
    reports().clear();

    // A key without its private part is not kept.
    NS_CRYPT::RSAWrapper pub;
    ASSERT_TRUE(pub.loadPublicKey(std::string(reinterpret_cast<const char*>(serverKey().publicKeyText().data()),
                                              serverKey().publicKeyText().size())));
    e.setKey(std::move(pub));
    EXPECT_TRUE(e.key().empty());
    EXPECT_EQ(reports().size(), 1u);
    reports().clear();

    NS_PLAT::SOCKET fds[2];
    // A connected pair without a listener. The connection takes over fds[0], so the test closes
    // only fds[1].
    ASSERT_EQ(NS_PLAT::socketPair(fds), 0);
    sockaddr_in peer{};
    peer.sin_addr.s_addr = inet_addr("192.168.1.7");
    peer.sin_port = htons(4000);
    e.setLegacyConnection(fds[0], &peer);
    // The name leaves out the port, which is available through peer().
    EXPECT_EQ(e.name(), "192.168.1.7");
    EXPECT_EQ(e.peer().port(), 4000u);
    // A second expect before the data arrived keeps the first.
    EXPECT_TRUE(e.expect(24));
    EXPECT_FALSE(e.expect(15));
    // The refused call must not change the outstanding one: the connection still waits for 24
    // bytes and not 15.
    EXPECT_EQ(e.expected(), 24u);
    EXPECT_EQ(reports().size(), 1u);
    reports().clear();
    // Too short a period is reported and becomes 500 ms; the counts are per period.
    e.setTransferCountsPeriod(5);
    EXPECT_EQ(reports().size(), 1u);
    NS_PLAT::closesocket(fds[1]);
    ASSERT_TRUE(runUntil([&] { return !owner.downs.empty(); }));
    EXPECT_EQ(owner.downs[0], "192.168.1.7|0|Link down - disconnected");
    EXPECT_EQ(e.state(), EncryptedTcpConnection::State::Down);
    // The name is gone once the link is down, though the callback was still given it. An owner
    // that needs it later has to keep the argument.
    EXPECT_EQ(e.name(), "");
}

TEST_F(PayloadTest, CallbacksFromAnotherConnectionAreReportedAndTheLinkStays)
{
    startUp();
    PayloadConnection* c = d_server->d_conn.get();
    // It has the same owner object but is not the connection that object holds, so the handlers
    // can tell it apart only by comparing pointers.
    EncryptedTcpConnection other(c);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"handleConnectionDown", [&] { c->handleConnectionDown(&other, "x", 0, "r"); }},
        {"handleSendReady", [&] { c->handleSendReady(&other); }},
        {"handleSendQueueLow", [&] { c->handleSendQueueLow(&other, 5); }},
        {"handleTransferCounts", [&] { c->handleTransferCounts(&other, 0, 0); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Each round is judged by its own report, so a handler that reported nothing could not
        // pass on the previous one's.
        reports().clear();
        call();
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0].condition, "con == d_connection.get()");
        EXPECT_EQ(reports()[0].message, "");
    }
    // A link-down may also be told on a later pass, so the loop runs before the link is declared
    // unharmed.
    spin(5);
    EXPECT_EQ(d_server->d_downs, 0);
    EXPECT_TRUE(c->isUp());
    reports().clear();
}

TEST_F(PayloadTest, EachSetUpOperationNamesItselfInItsLine)
{
    struct Owner : EncryptedTcpConnection::Owner {
        void handleConnectionUp(EncryptedTcpConnection*) override {}
        void handleConnectionDown(EncryptedTcpConnection*, const std::string&, uint32_t, const std::string&) override {}
        void handleData(EncryptedTcpConnection*, GConstBuf&) override {}
        void handleSendReady(EncryptedTcpConnection*) override {}
        void handleSendQueueLow(EncryptedTcpConnection*, uint32_t) override {}
        void handleTransferCounts(EncryptedTcpConnection*, uint32_t, uint32_t) override {}
    } owner;
    using SetUp = void (EncryptedTcpConnection::*)(NS_KERN::SOCKET, const sockaddr_in*);
    // The three operations share one signature, so member pointers let a single loop run them. The
    // name beside each is the text its line must contain.
    const std::vector<std::pair<std::string, SetUp>> cases = {
        {"setEncryptedConnection", &EncryptedTcpConnection::setEncryptedConnection},
        {"setRawConnection", &EncryptedTcpConnection::setRawConnection},
        {"setLegacyConnection", &EncryptedTcpConnection::setLegacyConnection},
    };
    for (const auto& [name, setUp] : cases) {
        SCOPED_TRACE(name);
        auto e = std::make_unique<EncryptedTcpConnection>(&owner);
        NS_PLAT::SOCKET fds[2];
        ASSERT_EQ(NS_PLAT::socketPair(fds), 0);
        sockaddr_in peer{};
        peer.sin_addr.s_addr = inet_addr("192.168.1.7");
        (e.get()->*setUp)(fds[0], &peer);
        const std::string line = "[NORM] COM::EncryptedTcpConnection::" + name +
                                 NS_CORE::VarArgs::format("(%p)", static_cast<const void*>(e.get()));
        // The whole line is compared, not a pattern, so the name and the object's address must
        // both match and the line must appear once.
        EXPECT_EQ(std::count(kerntest::lines().begin(), kerntest::lines().end(), line), 1) << line;
        // The connection goes first: closing the far end before it could add a link-down to the
        // round.
        e.reset();
        NS_PLAT::closesocket(fds[1]);
        spin(5);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, ExceptionWhileHandlingDataEndsOnlyThatLink)
{
    startUp();
    // The exception leaves the owner's handler and is caught in the connection's handleData. If it
    // got any further, it would escape through runUntil and fail the test.
    d_server->d_on_payload = [](PayloadConnection*, const Payload&) { throw std::runtime_error("bad document"); };
    d_peer.write(header(1, 1, 0, 0) + "x");
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    EXPECT_TRUE(hasLine("\\[WARN\\] COM::PayloadConnection::handleData\\(127\\.0\\.0\\.1\\) - exception handling data "
                        "\\(bad document\\)"));
    EXPECT_TRUE(peerClosed());
    EXPECT_TRUE(reports().empty());
}

// An object that is no std::exception ends the link the same way.
TEST_F(PayloadTest, ForeignExceptionWhileHandlingDataEndsOnlyThatLink)
{
    startUp();
    // A catch for std::exception alone would miss this one. It has no text, so the log line ends
    // after the fixed words.
    d_server->d_on_payload = [](PayloadConnection*, const Payload&) { throw 42; };
    d_peer.write(header(1, 1, 0, 0) + "x");
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    EXPECT_TRUE(
        hasLine("\\[WARN\\] COM::PayloadConnection::handleData\\(127\\.0\\.0\\.1\\) - exception handling data$"));
    EXPECT_TRUE(peerClosed());
    EXPECT_TRUE(reports().empty());
}

TEST_F(PayloadTest, SocketAdoptedAfterAFailedOneStaysUp)
{
    // A socket that could not carry a stream, then a good one on the same
    // connection: the first failure's pending link-down must not end the
    // second link.
    struct Owner : EncryptedTcpConnection::Owner {
        void handleConnectionUp(EncryptedTcpConnection*) override {}
        void handleConnectionDown(EncryptedTcpConnection*, const std::string&, uint32_t, const std::string& r) override
        {
            downs.push_back(r);
        }
        void handleData(EncryptedTcpConnection*, GConstBuf&) override {}
        void handleSendReady(EncryptedTcpConnection*) override {}
        void handleSendQueueLow(EncryptedTcpConnection*, uint32_t) override {}
        void handleTransferCounts(EncryptedTcpConnection*, uint32_t, uint32_t) override {}
        std::vector<std::string> downs;
    } owner;
    EncryptedTcpConnection e(&owner);
    sockaddr_in peer{};
    peer.sin_addr.s_addr = inet_addr("192.168.1.7");
    // The failure is not told inside this call but left for a later pass. No pass runs before the
    // second set-up below, so that notice is still pending when the good socket arrives.
    e.setLegacyConnection(INVALID_SOCKET, &peer);
    EXPECT_EQ(e.state(), EncryptedTcpConnection::State::Down);
    reports().clear(); // the stream's own report of the unusable socket
    NS_PLAT::SOCKET fds[2];
    ASSERT_EQ(NS_PLAT::socketPair(fds), 0);
    e.setRawConnection(fds[0], &peer);
    // Gives the pending notice the chance to run; acting on it would put a line into downs or take
    // the state back to Down.
    spin(20);
    EXPECT_TRUE(owner.downs.empty());
    EXPECT_EQ(e.state(), EncryptedTcpConnection::State::Up);
    EXPECT_EQ(e.name(), "192.168.1.7");
    uint8_t prefix[4] = {};
    // The wait does not run the kernel, so the prefix has to have been sent by the passes above.
    ASSERT_TRUE(waitReadable(fds[1], 1000));
    ASSERT_EQ(NS_PLAT::recvSocket(fds[1], prefix, sizeof(prefix), 0), 4);
    EXPECT_EQ(NS_CORE::getU32(prefix), EncryptedTcpConnection::RAW_MAGIC);
    // The new link still ends the ordinary way.
    ASSERT_TRUE(e.expect(4));
    NS_PLAT::closesocket(fds[1]);
    ASSERT_TRUE(runUntil([&] { return !owner.downs.empty(); }));
    // As the first entry, this also shows that the failed socket's own reason was not delivered
    // late, ahead of the real end.
    EXPECT_EQ(owner.downs[0], "Link down - disconnected");
    EXPECT_TRUE(reports().empty());
}
