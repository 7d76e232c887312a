// The connecting side against a plain listening socket standing in for the
// service: how far a link got when it ended (stage, status, reason), the
// prefix check, the hello it sends, heartbeats both ways, source addresses,
// adopted sockets, and disconnect from inside the owner's call.

#include <gtest/gtest.h>

#include "com_linktestsupport.h"
#include "core_bytecodec.h"

using namespace linktest;
using kerntest::reports;
using NS_COM::HelloRecord;
using NS_COM::PayloadFramer;

namespace {

// The defaults are a hello the client accepts; the arguments can make it refuse. With 5 and 2 the
// peer demands at least version 2, which the client's version 1 does not reach. The encoded record
// is 24 bytes long.
std::string helloBytes(uint32_t version = 1, uint32_t minimum = 0)
{
    return bytesOf(PayloadFramer::encodeHello(HelloRecord{0xBEEFFEED, version, minimum, inet_addr("10.1.2.3"), 0}));
}

// The prefix travels with its lowest byte first, so the client reads these four bytes as
// 0x20406081, the number its error texts print.
const std::string kRawPrefix("\x81\x60\x40\x20", 4);
const std::string kEncryptedPrefix("\x80\x60\x40\x20", 4);

// A listening socket that accepts one connection; the test writes and reads
// on it by hand.
struct FakeService {
    // The fixture owns both sockets. d_fd is the one accepted link and stays INVALID_SOCKET until
    // accepted() has taken a connection.
    NS_PLAT::SOCKET d_listen = INVALID_SOCKET;
    NS_PLAT::SOCKET d_fd = INVALID_SOCKET;
    // Grows with each read() and is not emptied by close(), so offsets count from the first byte
    // the fake service ever received.
    std::string d_in;
    uint16_t d_port = 0;
    sockaddr_in d_peer{};

    FakeService() { d_listen = linktest::listenOnLoopback(true, d_port); }
    ~FakeService()
    {
        linktest::closeSocket(d_fd);
        linktest::closeSocket(d_listen);
    }
    // Written to be polled from runUntil: it takes at most one connection and from then on just
    // answers true. A second link is accepted only after close() has put d_fd back to
    // INVALID_SOCKET.
    bool accepted()
    {
        if (d_fd == INVALID_SOCKET) {
            // acceptSocket reads the length as the room available and overwrites it, so it is set
            // afresh for each try. The address it fills in is what shows the client's source
            // address later.
            socklen_t len = sizeof(d_peer);
            d_fd = NS_PLAT::acceptSocket(d_listen, reinterpret_cast<sockaddr*>(&d_peer), &len);
        }
        return d_fd != INVALID_SOCKET;
    }
    void write(const std::string& s) const
    {
        // A failed ASSERT leaves only this function, so the calling test goes on and fails at its
        // next wait.
        ASSERT_EQ(NS_PLAT::sendSocket(d_fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    void read() { linktest::readAvailable(d_fd, d_in); }
    void close() { linktest::closeSocket(d_fd); }
};

class ClientTest : public LinkFixture {
protected:
    // A client of mode towards the fake service, accepted there.
    void start(Mode mode, const std::function<void(PayloadClient::Config&)>& adjust = nullptr)
    {
        // Assigning here destroys the client of an earlier round together with its link, so the
        // counters waited on below start from zero.
        d_client = std::make_unique<Client>();
        PayloadClient::Config c = Client::config(mode);
        // The hook has to run before the config is moved into the client, which is built from it
        // inside start().
        if (adjust) adjust(c);
        d_client->start(d_service.d_port, std::move(c));
        // Both ends are awaited, because the system completes a connect before the service accepts
        // it; without the first half d_fd could still be invalid when the test writes.
        ASSERT_TRUE(runUntil([&] { return d_service.accepted() && d_client->d_connected == 1; }));
    }
    // start() in Raw mode, then the prefix and the service's hello.
    void startUp(const std::function<void(PayloadClient::Config&)>& adjust = nullptr)
    {
        start(Mode::Raw, adjust);
        // Prefix and hello go out in one write, so the client may find both in a single read and
        // has to split them itself.
        d_service.write(kRawPrefix + helloBytes());
        // A link that went down also ends the wait, so that the next line fails at once with the
        // reason instead of after the full time limit.
        ASSERT_TRUE(runUntil([&] { return d_client->d_ups == 1 || d_client->d_downs; }));
        ASSERT_EQ(d_client->d_ups, 1) << d_client->d_down_reason;
    }
    // Checks how a link ended. In these tests status 900 goes with a failed or closed connection,
    // 901 with silence, 902 with a wrong prefix or bad header, and 400 with a refused hello or an
    // exception from the owner.
    void expectDown(Stage stage, uint32_t status, const std::string& reason)
    {
        ASSERT_TRUE(runUntil([&] { return d_client->d_downs > 0; }));
        // A few more passes give a second, unwanted link-down the chance to arrive before the
        // count is compared with 1.
        spin(5);
        EXPECT_EQ(d_client->d_downs, 1);
        // The stages are compared by name so that a failure prints words instead of enum numbers.
        EXPECT_EQ(NS_COM::PayloadClientOwner::stageName(d_client->d_down_stage),
                  std::string(NS_COM::PayloadClientOwner::stageName(stage)));
        EXPECT_EQ(d_client->d_down_status, status);
        EXPECT_EQ(d_client->d_down_reason, reason);
    }
    // Outlives the client in each test, since TearDown resets d_client before the fixture's own
    // members are destroyed.
    FakeService d_service;
};

} // namespace

TEST_F(ClientTest, RefusedConnection)
{
    // A port nobody listens on.
    NS_PLAT::SOCKET s = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 makes the system choose a free port. getsockname then tells which one, and
    // closing the socket leaves that port without a listener, so the connect is refused.
    sockaddr_in a = loopbackAddress(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closeSocket(s);
    d_client = std::make_unique<Client>();
    d_client->start(ntohs(a.sin_port), Client::config(Mode::Encrypted));
    EXPECT_EQ(d_client->d_downs, 0); // never inside connect
    expectDown(Stage::Connect, 900, "connect failed (" + NS_PLAT::socketErrorText(WSAECONNREFUSED) + ")");
    EXPECT_EQ(d_client->d_connected, 0);
}

TEST_F(ClientTest, LocalErrorsAreRefusedAtOnce)
{
    d_client = std::make_unique<Client>();
    // The client is set up by hand because Client::start() expects connect to succeed, while here
    // its false return and error text are the result.
    d_client->d_client = std::make_unique<PayloadClient>(d_client.get(), Client::config(Mode::Raw));
    EXPECT_FALSE(d_client->d_client->connect("127.0.0.1", d_service.d_port, "not-an-address"));
    EXPECT_EQ(d_client->d_client->error(), "invalid source address 'not-an-address'");
    // The top-level name "invalid" is reserved and resolves nowhere, so this fails with or without
    // a working name service.
    EXPECT_FALSE(d_client->d_client->connect("host.invalid", d_service.d_port));
    EXPECT_NE(d_client->d_client->error().find("cannot resolve 'host.invalid'"), std::string::npos);
    // This address comes from a block reserved for documentation, so no interface should carry it:
    // it parses well, unlike the first one, and fails only at the bind.
    EXPECT_FALSE(d_client->d_client->connect("127.0.0.1", d_service.d_port, "192.0.2.99"));
    EXPECT_NE(d_client->d_client->error().find("cannot bind to 192.0.2.99"), std::string::npos);
    // The caller already has the answer from the return value, so no link-down may follow on a
    // later pass.
    spin(5);
    EXPECT_EQ(d_client->d_downs, 0);
}

TEST_F(ClientTest, ClosedBeforeThePrefix)
{
    start(Mode::Encrypted);
    d_service.close();
    expectDown(Stage::Prefix, 900, "disconnected");
    EXPECT_EQ(d_client->d_prefixes, 0);
}

TEST_F(ClientTest, UnexpectedPrefix)
{
    // In the third case a service sends its hello without a prefix: the first four bytes, the
    // magic 0xbeeffeed, are taken for the prefix. They match no mode, so the text names only the
    // expected one.
    struct Case {
        Mode expected;
        std::string sent;
        const char* reason;
    } cases[] = {
        {Mode::Encrypted, kRawPrefix, "unexpected prefix 0x20406081 (Raw, expected Encrypted)"},
        {Mode::Raw, kEncryptedPrefix, "unexpected prefix 0x20406080 (Encrypted, expected Raw)"},
        {Mode::Raw, helloBytes(), "unexpected prefix 0xbeeffeed (expected Raw)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Frees the slot for the next round, as accepted() would otherwise keep answering for the
        // previous link. In the first round nothing is open yet.
        d_service.close();
        start(c.expected);
        d_service.write(c.sent);
        expectDown(Stage::Prefix, 902, c.reason);
    }
}

TEST_F(ClientTest, RefusedHello)
{
    start(Mode::Raw);
    // The prefix is right, so handlePrefix is called once before the hello is refused; that moves
    // the stage from Prefix to Handshake.
    d_service.write(kRawPrefix + helloBytes(5, 2));
    expectDown(Stage::Handshake, 400, "version mismatch - local:1(0) remote:5(2)");
    EXPECT_EQ(d_client->d_prefixes, 1);
    EXPECT_EQ(d_client->d_prefix, Mode::Raw);
}

TEST_F(ClientTest, HelloAndMessages)
{
    startUp([](PayloadClient::Config& c) { c.helloAddress = "10.7.7.7"; });
    EXPECT_EQ(d_client->d_peer_address, "10.1.2.3");
    EXPECT_EQ(d_client->d_client->peerVersion(), 1u);
    ASSERT_TRUE(d_client->d_client->sendPayload(5, GConstBuf("<a/>", 4)));
    ASSERT_TRUE(runUntil([&] {
        d_service.read();
        // 24 bytes of hello, 15 of header and the 4 of the part make 43; the checks below cut the
        // stream at 24.
        return d_service.d_in.size() >= 24 + 15 + 4;
    }));
    EXPECT_EQ(hex(d_service.d_in.substr(0, 24)),
              "ed fe ef be 01 00 00 00 00 00 00 00 0a 07 07 07 00 00 00 00 00 00 00 00");
    // The header is two fixed bytes 05 50, the type, and three part lengths of four bytes each,
    // lowest byte first: 3 + 12 = 15. Here the lengths are 4, 0 and 0, followed by the text
    // itself.
    EXPECT_EQ(hex(d_service.d_in.substr(24)), "05 50 05 04 00 00 00 00 00 00 00 00 00 00 00 3c 61 2f 3e");
    // A message from the service, then a header that fails validation.
    d_service.write(bytesOf(PayloadFramer::encodeHeader(1, 2, 0, 0)) + "ok");
    ASSERT_TRUE(runUntil([&] { return d_client->d_payloads.size() == 1; }));
    EXPECT_EQ(partText(d_client->d_payloads[0].data1), "ok");
    // Only the header is sent. The link must end on the announced length alone, without waiting
    // for part bytes that never come.
    d_service.write(bytesOf(PayloadFramer::encodeHeader(1, 0xFFFFFFFF, 0, 0)));
    expectDown(Stage::Up, 902, "part too large (4294967295 > 16777216)");
}

TEST_F(ClientTest, DefaultHelloAddressIsTheSocketsOwn)
{
    startUp();
    ASSERT_TRUE(runUntil([&] {
        d_service.read();
        return d_service.d_in.size() >= 24;
    }));
    // Bytes 12 to 15 of the hello hold the address in network order, here the client's own end of
    // the loopback connection.
    EXPECT_EQ(hex(d_service.d_in.substr(12, 4)), "7f 00 00 01");
}

TEST_F(ClientTest, ClosedAfterLinkUp)
{
    startUp();
    // Read first: closing on unread bytes would reset the connection.
    ASSERT_TRUE(runUntil([&] {
        d_service.read();
        return d_service.d_in.size() >= 24;
    }));
    d_service.close();
    expectDown(Stage::Up, 900, "disconnected");
}

TEST_F(ClientTest, HeartbeatsBothWays)
{
    // A service that says hello and then only sends heartbeats; the client's
    // period is lowered, and its heartbeats start once its hello went out.
    startUp([](PayloadClient::Config& c) { c.heartbeatPeriod = 20; });
    const std::string beat = bytesOf(PayloadFramer::encodeHeader(0, 0, 0, 0));
    d_service.write(beat);
    // The received heartbeat is counted but not handed on as a payload, which the next check
    // confirms.
    ASSERT_TRUE(runUntil([&] { return d_client->d_beats_received == 1 && d_client->d_beats_sent >= 1; }));
    EXPECT_TRUE(d_client->d_payloads.empty());
    // Then silence: the third silent period ends the link.
    expectDown(Stage::Up, 901, "heartbeat timeout");
    d_service.read();
    // Behind the 24-byte hello there may be any number of heartbeats, but only whole ones, each a
    // bare 15-byte header of type 0.
    EXPECT_EQ((d_service.d_in.size() - 24) % 15, 0u);
    EXPECT_EQ(d_service.d_in.substr(24, 15), beat);
}

TEST_F(ClientTest, SilentServiceIsDroppedThreeToFourPeriodsAfterItsLastBytes)
{
    static constexpr int64_t kPeriod = 100;
    startUp([](PayloadClient::Config& c) { c.heartbeatPeriod = kPeriod; });
    // The service's last bytes, a heartbeat in the middle of a period.
    const int64_t at = midPeriod(d_client->d_connected_at, kPeriod, nowMs());
    ASSERT_TRUE(runUntil([&] { return nowMs() >= at; }));
    d_service.write(bytesOf(PayloadFramer::encodeHeader(0, 0, 0, 0)));
    const int64_t last = nowMs();
    expectDown(Stage::Up, 901, "heartbeat timeout");
    // The down time is stamped inside the owner's callback, so the polling and the extra passes of
    // expectDown do not lengthen the measured silence.
    EXPECT_GT(d_client->d_down_at - last, 3 * kPeriod);
    EXPECT_LE(d_client->d_down_at - last, 4 * kPeriod);
}

TEST_F(ClientTest, HeartbeatsOff)
{
    startUp([](PayloadClient::Config& c) {
        c.heartbeatPeriod = 20;
        // This stops only the sending. The client still watches for silence and drops the link as
        // before.
        c.heartbeats = false;
    });
    expectDown(Stage::Up, 901, "heartbeat timeout");
    d_service.read();
    EXPECT_EQ(d_service.d_in.size(), 24u); // the hello only
    EXPECT_EQ(d_client->d_beats_sent, 0);
}

TEST_F(ClientTest, SourceAddressAndAdoptedSocket)
{
    d_client = std::make_unique<Client>();
    d_client->d_client = std::make_unique<PayloadClient>(d_client.get(), Client::config(Mode::Legacy));
    ASSERT_TRUE(d_client->d_client->connect("127.0.0.1", d_service.d_port, "127.0.0.2"));
    // The service has written nothing yet: in Legacy mode handlePrefix is called without prefix
    // bytes, and the client's hello follows without waiting for the service's.
    ASSERT_TRUE(runUntil([&] { return d_service.accepted() && d_client->d_prefixes == 1; }));
    EXPECT_EQ(std::string(inet_ntoa(d_service.d_peer.sin_addr)), "127.0.0.2");
    EXPECT_EQ(d_client->d_prefix, Mode::Legacy);
    ASSERT_TRUE(runUntil([&] {
        d_service.read();
        return d_service.d_in.size() >= 24;
    }));
    d_service.close();
    expectDown(Stage::Handshake, 900, "disconnected");

    // A socket connected elsewhere.
    RawPeer raw;
    ASSERT_TRUE(raw.connect(d_service.d_port));
    d_client = std::make_unique<Client>();
    d_client->d_client = std::make_unique<PayloadClient>(d_client.get(), Client::config(Mode::Raw));
    ASSERT_TRUE(d_client->d_client->adopt(raw.d_fd));
    // The client owns the descriptor from here on; left in place, the RawPeer destructor would
    // close it a second time.
    raw.d_fd = INVALID_SOCKET;
    EXPECT_EQ(d_client->d_connected, 0); // on the next pass
    ASSERT_TRUE(runUntil([&] { return d_service.accepted() && d_client->d_connected == 1; }));
    d_service.write(kRawPrefix + helloBytes());
    ASSERT_TRUE(runUntil([&] { return d_client->d_ups == 1; }));
    EXPECT_EQ(d_client->d_client->name(), "127.0.0.1:" + std::to_string(d_service.d_port));
    EXPECT_TRUE(reports().empty());
}

TEST_F(ClientTest, DisconnectInsideTheOwnersCall)
{
    struct Quitting : Client {
        void handlePayload(PayloadClient* c, const Payload& p) override
        {
            // Disconnecting comes first on purpose: the payload must still be readable afterwards,
            // when the base class stores it, and the client object must survive its own callback.
            c->disconnect();
            Client::handlePayload(c, p);
            EXPECT_FALSE(c->sendPayload(1, GConstBuf("x", 1)));
        }
    };
    d_client = std::make_unique<Quitting>();
    d_client->start(d_service.d_port, Client::config(Mode::Raw));
    ASSERT_TRUE(runUntil([&] { return d_service.accepted() && d_client->d_connected == 1; }));
    // Sending before the hello went out is refused.
    EXPECT_FALSE(d_client->d_client->sendPayload(1, GConstBuf("x", 1)));
    // Two messages arrive in one write. The first one's handler disconnects, so the second, though
    // perhaps already received, must not be delivered.
    d_service.write(kRawPrefix + helloBytes() + bytesOf(PayloadFramer::encodeHeader(2, 3, 0, 0)) + "abc" +
                    bytesOf(PayloadFramer::encodeHeader(2, 0, 0, 0)));
    ASSERT_TRUE(runUntil([&] { return d_client->d_payloads.size() == 1; }));
    spin(10);
    EXPECT_EQ(d_client->d_payloads.size(), 1u);
    EXPECT_EQ(partText(d_client->d_payloads[0].data1), "abc");
    // A disconnect asked for by the owner is not reported back to it as a link-down.
    EXPECT_EQ(d_client->d_downs, 0);
    EXPECT_TRUE(d_client->d_client->isDown());
    // The service sees the connection closed.
    ASSERT_TRUE(runUntil([&] {
        // A receive of 0 bytes marks the orderly close. Until then the client's hello may still be
        // unread, so the other branch drains it and yields false through the comma operator.
        char c;
        return (waitReadable(d_service.d_fd, 0) && NS_PLAT::recvSocket(d_service.d_fd, &c, 1, 0) == 0) ||
               (d_service.read(), false);
    }));
    EXPECT_TRUE(reports().empty());
}

TEST_F(ClientTest, ExceptionWhileHandlingDataEndsTheLink)
{
    struct Throwing : Client {
        void handlePayload(PayloadClient*, const Payload&) override { throw std::runtime_error("bad line"); }
    };
    d_client = std::make_unique<Throwing>();
    d_client->start(d_service.d_port, Client::config(Mode::Raw));
    ASSERT_TRUE(runUntil([&] { return d_service.accepted() && d_client->d_connected == 1; }));
    // A header with three zero lengths is already a complete message, so the handler is called
    // without further bytes.
    d_service.write(kRawPrefix + helloBytes() + bytesOf(PayloadFramer::encodeHeader(2, 0, 0, 0)));
    expectDown(Stage::Up, 400, "exception handling data (bad line)");
}

TEST_F(ClientTest, ForeignExceptionWhileHandlingDataEndsTheLink)
{
    // An object that is no std::exception ends the link as well, and the
    // owner hears of it as the reason.
    struct Throwing : Client {
        // An int carries no text, so the reason lacks the parenthesised part that a std::exception
        // adds through what().
        void handlePayload(PayloadClient*, const Payload&) override { throw 42; }
    };
    d_client = std::make_unique<Throwing>();
    d_client->start(d_service.d_port, Client::config(Mode::Raw));
    ASSERT_TRUE(runUntil([&] { return d_service.accepted() && d_client->d_connected == 1; }));
    d_service.write(kRawPrefix + helloBytes() + bytesOf(PayloadFramer::encodeHeader(2, 0, 0, 0)));
    expectDown(Stage::Up, 400, "exception handling data");
    EXPECT_EQ(kerntest::countLines("\\[WARN\\] COM::PayloadClient::handleStreamData\\(127\\.0\\.0\\.1:[0-9]+\\) - "
                                   "exception handling data$"),
              1);
}
