// Two real endpoints over loopback TCP: the accepting side as the service
// runs it and the connecting side as the server runs it. The wire bytes of the
// three modes as a plain socket sees them, the encrypted link carrying bulk
// data both ways, refused keys, garbage, altered and replayed ciphertext, and
// many handshakes in a row.

#include <gtest/gtest.h>

#include "com_linktestsupport.h"
#include "core_bytecodec.h"

using namespace linktest;
using kerntest::countLines;
using kerntest::hasLine;
using kerntest::reports;

namespace {

class LinkTest : public LinkFixture {
protected:
    void startServer(Mode mode, const std::string& expected = clientKey().fingerprint())
    {
        installPolicy(mode, expected);
        d_server = std::make_unique<Server>();
        ASSERT_NE(d_server->port(), 0);
    }
    // Connects a client (through port when given) and waits for both link-ups.
    void connectClient(Mode mode, uint16_t port = 0)
    {
        d_client = std::make_unique<Client>();
        d_client->start(port ? port : d_server->port(), Client::config(mode));
        ASSERT_TRUE(runUntil([&] { return (d_client->d_ups == 1 && d_server->d_ups == 1) || d_client->d_downs; }))
            << d_client->d_down_reason;
        ASSERT_EQ(d_client->d_ups, 1) << d_client->d_down_reason;
    }
};

std::string helloHex(const std::string& address)
{
    return "ed fe ef be 01 00 00 00 00 00 00 00 " + address + " 00 00 00 00 00 00 00 00";
}

// Random bytes of n, fixed seed.
std::string randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

} // namespace

TEST_F(LinkTest, WireBytesOfEachMode)
{
    struct Case {
        Mode mode;
        size_t bytes;
        std::string start;
    } cases[] = {
        {Mode::Encrypted, 10, "80 60 40 20 00 21 13 32 01 00"},
        {Mode::Raw, 28, "81 60 40 20 " + helloHex("0a 01 02 03")},
        {Mode::Legacy, 24, helloHex("0a 01 02 03")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        startServer(c.mode);
        RawPeer peer;
        ASSERT_TRUE(peer.connect(d_server->port()));
        ASSERT_TRUE(runUntil([&] { return peer.poll() && peer.d_in.size() >= c.bytes; }));
        EXPECT_EQ(hex(peer.d_in.substr(0, c.bytes)), c.start);
        // Nothing but the prefix and the handshake goes out in Encrypted mode:
        // the hello waits for the cipher channel.
        if (c.mode == Mode::Encrypted) {
            EXPECT_EQ(peer.d_in.find("\xed\xfe\xef\xbe"), std::string::npos);
        }
        EXPECT_TRUE(hasLine("COM::PayloadConnection::setConnection\\([0-9]+,127\\.0\\.0\\.1,Secure:" +
                            std::string(NS_COMIF::EncryptionPolicy::modeName(c.mode)) + "\\)"));
        d_server.reset();
        spin(5);
    }
    // A host without a usable address names 0 in its hello.
    startServer(Mode::Legacy);
    d_server->d_configure = [](TestPayloadConnection* c) { c->d_local_ip = ""; };
    RawPeer peer;
    ASSERT_TRUE(peer.connect(d_server->port()));
    ASSERT_TRUE(runUntil([&] { return peer.poll() && peer.d_in.size() >= 24; }));
    EXPECT_EQ(hex(peer.d_in.substr(0, 24)), helloHex("00 00 00 00"));
    EXPECT_TRUE(reports().empty());
}

TEST_F(LinkTest, PlainModesCarryMessagesBothWays)
{
    for (Mode mode : {Mode::Raw, Mode::Legacy}) {
        SCOPED_TRACE(static_cast<int>(mode));
        startServer(mode);
        connectClient(mode);
        EXPECT_EQ(d_client->d_prefix, mode);
        EXPECT_EQ(d_client->d_peer_address, "10.1.2.3");
        EXPECT_EQ(d_server->d_conn->peerAddress(), "127.0.0.1");
        GConstBuf a("login", 5), b, c("three", 5);
        ASSERT_TRUE(d_client->d_client->sendPayload(1, a, b, c));
        GConstBuf x("status", 6), y, z;
        ASSERT_TRUE(d_server->d_conn->sendPayload(2, x, y, z));
        ASSERT_TRUE(runUntil([&] { return d_server->d_payloads.size() == 1 && d_client->d_payloads.size() == 1; }));
        EXPECT_EQ(d_server->d_payloads[0].type, 1u);
        EXPECT_EQ(partText(d_server->d_payloads[0].data1), "login");
        EXPECT_TRUE(d_server->d_payloads[0].data2.empty());
        EXPECT_EQ(partText(d_server->d_payloads[0].data3), "three");
        EXPECT_EQ(d_client->d_payloads[0].type, 2u);
        EXPECT_EQ(partText(d_client->d_payloads[0].data1), "status");
        d_client.reset();
        d_server.reset();
        spin(5);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(LinkTest, IdleLinkHasOneHeartbeatPerPeriodEachWay)
{
    // Both ends with a lowered period and nothing to send after the hellos:
    // each sends a heartbeat in every period, its own heartbeat not counting
    // as something sent.
    static constexpr int64_t kPeriod = 100;
    for (Mode mode : {Mode::Raw, Mode::Encrypted}) {
        SCOPED_TRACE(static_cast<int>(mode));
        startServer(mode);
        d_server->d_configure = [](TestPayloadConnection* c) { c->setHeartbeatPeriod(kPeriod); };
        d_client = std::make_unique<Client>();
        PayloadClient::Config config = Client::config(mode);
        config.heartbeatPeriod = kPeriod;
        d_client->start(d_server->port(), std::move(config));
        ASSERT_TRUE(runUntil([&] { return (d_client->d_ups == 1 && d_server->d_ups == 1) || d_client->d_downs; }));
        ASSERT_EQ(d_client->d_ups, 1) << d_client->d_down_reason;
        spin(14 * kPeriod);
        // The client's own, and the server's as the client received them.
        for (const std::vector<int64_t>* beats : {&d_client->d_beat_sent_at, &d_client->d_beat_received_at}) {
            SCOPED_TRACE(beats == &d_client->d_beat_sent_at ? "client" : "server");
            EXPECT_GE(beats->size(), 10u);
            EXPECT_GE(meanInterval(*beats), 0.8 * kPeriod);
            EXPECT_LE(meanInterval(*beats), 1.25 * kPeriod);
        }
        EXPECT_EQ(d_client->d_downs, 0);
        EXPECT_EQ(d_server->d_downs, 0);
        d_client.reset();
        d_server.reset();
        spin(5);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(LinkTest, EncryptedLinkCarriesOneMebibyteBothWays)
{
    // Random message sizes, and once through a relay that passes one byte
    // per read.
    struct Case {
        size_t chunk;
        size_t total;
    } cases[] = {{0, 1 << 20}, {1, 128 << 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        startServer(Mode::Encrypted);
        std::unique_ptr<Relay> relay;
        if (c.chunk) relay = std::make_unique<Relay>(d_server->port(), c.chunk);
        connectClient(Mode::Encrypted, relay ? relay->port() : 0);
        EXPECT_EQ(d_client->d_client->cipherName(), "gcm128");
        EXPECT_EQ(d_client->d_client->peerFingerprint(), serverKey().fingerprint());

        const std::string up = randomBytes(c.total, 1), down = randomBytes(c.total, 2);
        std::mt19937 gen(3);
        for (size_t off = 0; off < c.total;) {
            const size_t n = std::min<size_t>(c.total - off, 1 + gen() % 9000);
            GConstBuf p1(up.data() + off, n), none1, none2;
            ASSERT_TRUE(d_client->d_client->sendPayload(9, p1, none1, none2));
            GConstBuf q1, q2, q3(down.data() + off, n);
            ASSERT_TRUE(d_server->d_conn->sendPayload(9, q1, q2, q3));
            off += n;
        }
        // The one-byte relay takes about a minute under wine (every read and
        // wait goes through its server); Linux needs a few seconds.
        ASSERT_TRUE(runUntil(
            [&] { return d_server->d_received_bytes == c.total && d_client->d_received_bytes == c.total; }, 120000))
            << "up " << d_server->d_received_bytes << ", down " << d_client->d_received_bytes << " of " << c.total;
        std::string gotUp, gotDown;
        for (const Payload& p : d_server->d_payloads) gotUp += partText(p.data1);
        for (const Payload& p : d_client->d_payloads) gotDown += partText(p.data3);
        EXPECT_TRUE(gotUp == up);
        EXPECT_TRUE(gotDown == down);
        EXPECT_EQ(d_server->d_downs, 0);
        EXPECT_EQ(d_client->d_downs, 0);
        d_client.reset();
        spin(5);
        relay.reset();
        d_server.reset();
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(LinkTest, WrongServerKeyIsRefused)
{
    // The service expects another key than the client's: the client's
    // handshake fails the fingerprint check, and no hello leaves in clear.
    startServer(Mode::Encrypted, "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff");
    Relay relay(d_server->port(), 0);
    d_client = std::make_unique<Client>();
    d_client->start(relay.port(), Client::config(Mode::Encrypted));
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1 && d_client->d_downs == 1; }));
    EXPECT_EQ(d_server->d_ups, 0);
    EXPECT_EQ(d_client->d_ups, 0);
    EXPECT_TRUE(hasLine("COM::PayloadConnection\\(127\\.0\\.0\\.1\\)::handleConnectionDown\\(0,Certificate error - "
                        "failed negotiating crypt \\(fingerprint:fingerprint mismatch\\)\\)"));
    EXPECT_EQ(d_client->d_down_stage, Stage::Handshake);
    EXPECT_EQ(relay.toClient().find("\xed\xfe\xef\xbe"), std::string::npos);
    // The refused side's stream reported 495.
    EXPECT_TRUE(hasLine("Certificate error"));

    // The same from the client's view: it expects another service key.
    d_client.reset();
    d_server.reset();
    startServer(Mode::Encrypted);
    d_client = std::make_unique<Client>();
    PayloadClient::Config cfg = Client::config(Mode::Encrypted);
    cfg.peerFingerprint = NS_CRYPT::FingerprintPolicy("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff");
    d_client->start(d_server->port(), std::move(cfg));
    ASSERT_TRUE(runUntil([&] { return d_client->d_downs == 1 && d_server->d_downs == 1; }));
    EXPECT_EQ(d_client->d_down_status, 495u);
    EXPECT_EQ(d_client->d_down_reason, "failed negotiating crypt (fingerprint:fingerprint mismatch)");
    EXPECT_EQ(d_client->d_down_stage, Stage::Handshake);
}

TEST_F(LinkTest, GarbageInsteadOfTheHandshake)
{
    startServer(Mode::Encrypted);
    RawPeer peer;
    ASSERT_TRUE(peer.connect(d_server->port()));
    peer.write(randomBytes(200, 7));
    ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
    EXPECT_EQ(d_server->d_ups, 0);
    EXPECT_TRUE(hasLine("handleConnectionDown\\(0,Corrupt - failed negotiating crypt \\(corrupt:Init validation "
                        "failed\\)\\)"));
}

TEST_F(LinkTest, AlteredOrReplayedCiphertextEndsTheLink)
{
    // After both ends are up, the relay flips one bit of what the client
    // sends, or sends the first message's bytes again in place of the second.
    for (bool replay : {false, true}) {
        SCOPED_TRACE(replay);
        std::atomic<int> armed{0};
        std::string first;
        Relay::Hook hook = [&](Relay::Direction d, std::string& piece) {
            if (d != Relay::ToServer || armed == 0) return;
            if (!replay) {
                piece[piece.size() / 2] ^= 0x10;
                armed = 0;
            } else if (armed == 1) {
                first += piece; // the first message, passed on unchanged
            } else if (armed == 2) {
                piece = first; // the second message's place
                armed = 0;
            }
        };
        startServer(Mode::Encrypted);
        Relay relay(d_server->port(), 0, hook);
        connectClient(Mode::Encrypted, relay.port());
        armed = 1;
        GConstBuf a("first message", 13), n1, n2;
        ASSERT_TRUE(d_client->d_client->sendPayload(4, a, n1, n2));
        if (replay) {
            ASSERT_TRUE(runUntil([&] { return d_server->d_payloads.size() == 1; }));
            armed = 2;
            GConstBuf b("second message", 14), n3, n4;
            ASSERT_TRUE(d_client->d_client->sendPayload(4, b, n3, n4));
        }
        ASSERT_TRUE(runUntil([&] { return d_server->d_downs == 1; }));
        EXPECT_EQ(d_server->d_payloads.size(), replay ? 1u : 0u);
        EXPECT_TRUE(hasLine("handleConnectionDown\\(0,Corrupt - failed decrypting \\("));
        d_client.reset();
        spin(5);
        d_server.reset();
        kerntest::lines().clear();
        reports().clear(); // the decrypt failure is reported as a failed check
    }
}

TEST_F(LinkTest, TwoHundredHandshakesInARow)
{
    startServer(Mode::Encrypted);
    for (int i = 0; i < 200; ++i) {
        d_client = std::make_unique<Client>();
        d_client->start(d_server->port(), Client::config(Mode::Encrypted));
        ASSERT_TRUE(runUntil([&] { return (d_client->d_ups == 1 && d_server->d_ups == i + 1) || d_client->d_downs; }))
            << i;
        ASSERT_EQ(d_client->d_ups, 1) << i << " " << d_client->d_down_reason;
        d_client->d_client->disconnect();
        ASSERT_TRUE(runUntil([&] { return d_server->d_downs == i + 1; })) << i;
    }
    EXPECT_EQ(d_server->d_accepted, 200);
    EXPECT_TRUE(reports().empty());
}
