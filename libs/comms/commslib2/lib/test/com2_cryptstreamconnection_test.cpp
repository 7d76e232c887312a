// Crypt stream: the handshake over a TCP stream, plaintext both ways byte for
// byte, work deferred to the next kernel pass, plaintext-only byte counts,
// and each way a peer can fail the link (wrong key, garbage, altered or
// replayed blocks, a closed connection).

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "com2_cryptstreamconnection.h"
#include "com2_tcpstreamconnection.h"
#include "com2_testsupport.h"
#include "crypt_initialise.h"
#include "kern_timerpriorityqueue.h"

namespace {

using c2test::countReports;
using c2test::LoopbackPair;
using c2test::RecordingOwner;
using c2test::reports;
using NS_COM2::CryptStreamConnection;
using NS_COM2::StreamConnection;
using NS_COM2::TcpStreamConnection;
using NS_CRYPT::CipherChannel;
using NS_CRYPT::FingerprintPolicy;
using NS_CRYPT::RSAWrapper;

// Three key pairs for the whole test program. The server and client pairs identify the two ends.
// The third is never presented by an end: its fingerprint serves as a wrong expectation in the
// certificate test.
struct Keys {
    RSAWrapper server, client, other;
    Keys()
    {
        // The library is initialised before the first key is generated; keep this call ahead of
        // the generateKeys calls.
        NS_CRYPT::initialise();
        server.generateKeys();
        client.generateKeys();
        other.generateKeys();
    }
};

// The function-local static is built on the first call and shared by the tests that follow, so key
// generation is paid for once per process. The reference is const, and config clones the pair it
// needs, so no test uses up the shared keys.
const Keys& keys()
{
    static const Keys s;
    return s;
}

// Builds the settings of one end: its own key, gcm128 as the single cipher on offer, and the
// fingerprint it demands of the other side. With Reject, a peer presenting a different key fails
// the handshake, which is what the wrong-key test depends on.
CipherChannel::Config config(const RSAWrapper& own, const std::string& expectedPeer)
{
    CipherChannel::Config c(CipherChannel::CipherPolicy({CipherChannel::gcm128}));
    c.setRSAKey(own.clone());
    c.setFingerprintPolicy(FingerprintPolicy(expectedPeer, FingerprintPolicy::Reject));
    return c;
}

// One end: a crypt stream over a TCP stream on the descriptor.
struct End {
    // Declared before the stream because the stream holds a pointer to it. Members are destroyed
    // in reverse order, so the owner still exists while the stream is torn down.
    RecordingOwner owner;
    std::unique_ptr<CryptStreamConnection> stream;
    // A borrowed pointer for looking at the inner stream's counters and state. The crypt stream
    // owns the object, so the pointer must not be used once the stream is gone.
    TcpStreamConnection* tcp = nullptr;
    End(NS_PLAT::SOCKET fd, const sockaddr_in& peer, CipherChannel::Config&& cfg)
    {
        // The TCP stream is built without an owner because it is about to be placed inside the
        // crypt stream. Its address has to be taken before the move, which leaves inner null.
        auto inner = std::make_unique<TcpStreamConnection>(nullptr, NS_CORE::SmartSocket(fd), peer);
        tcp = inner.get();
        stream = std::make_unique<CryptStreamConnection>(&owner, std::move(inner), std::move(cfg));
    }
};

// The peer played by hand: a cipher channel over a plain descriptor, so the
// test can see and change every byte it sends.
struct RawPeer {
    NS_PLAT::SOCKET fd;
    CipherChannel channel;
    std::string plain; // plaintext received
    bool failed = false;
    RawPeer(NS_PLAT::SOCKET f, CipherChannel::Config&& cfg) : fd(f), channel(std::move(cfg)) {}
    ~RawPeer() { closeFd(); }
    // Marking the descriptor invalid makes a second call do nothing. A test can therefore close
    // the connection early and still let the destructor run, without closing a descriptor number
    // that may since have been reused.
    void closeFd()
    {
        if (fd != INVALID_SOCKET) NS_PLAT::closesocket(fd);
        fd = INVALID_SOCKET;
    }
    // A send may accept part of the data, so the loop moves on by what was taken: if 40 of 64
    // bytes go out, the next call offers the remaining 24. An error or a zero result ends the loop
    // without a report, and the test then notices by what fails to arrive.
    void writeRaw(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = NS_PLAT::sendSocket(fd, p, n, 0);
            if (w <= 0) return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    void writeRaw(const std::string& s) { writeRaw(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // The channel's next pieces, not yet written.
    std::vector<std::string> pieces()
    {
        std::vector<std::string> out;
        // Each pull gives one entry in the result, so tests can count, alter or repeat single
        // pieces. Pulled pieces have left the channel: a caller that doesn't write them has
        // dropped them. The check for an empty buffer ends the loop if the channel claims
        // ciphertext but hands out none.
        while (channel.state() != CipherChannel::State::Down && channel.hasCipherText()) {
            GUniqueBuf b;
            channel.pullCipherText(b);
            if (b.empty()) break;
            out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
        }
        return out;
    }
    void flush()
    {
        for (const auto& p : pieces()) writeRaw(p);
    }
    // Reads what arrived, feeds it to the channel, answers the handshake.
    void pump(bool answer = true)
    {
        char buf[65536];
        // Reads until recvNow has nothing more to give, so one call takes in what has arrived so
        // far. After a failed push the loop still empties the socket, but feeds nothing further to
        // the channel and sends no answer.
        for (;;) {
            const ssize_t n = c2test::recvNow(fd, buf, sizeof buf);
            if (n <= 0) break;
            size_t produced = 0;
            if (!failed && !channel.pushCipherText(GBufView(reinterpret_cast<uint8_t*>(buf), size_t(n)), produced))
                failed = true;
        }
        // Plaintext is collected once the channel is Up. The buffer is sized to readable(), so one
        // pull takes what the channel holds at that moment.
        if (!failed && channel.state() == CipherChannel::State::Up && channel.readable() > 0) {
            GUniqueBuf b(channel.readable());
            channel.pullPlainText(b);
            plain.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
        if (answer && !failed) flush();
    }
    bool up() const { return channel.state() == CipherChannel::State::Up; }
};

// Fixture for links over a loopback socket pair. The server end is a crypt stream in either setup;
// its counterpart is a second crypt stream after connectBoth or a hand-driven RawPeer after
// connectRaw. Tests then wait with bothUp or rawUp, which return false if the link doesn't come
// up, so their result has to be asserted.
class CryptStream : public c2test::StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        (void)keys();
    }
    void TearDown() override
    {
        // The ends are destroyed before the base class tears down. Left to the fixture's
        // destructor, they would outlive that step, since members are destroyed after TearDown has
        // returned.
        server.reset();
        client.reset();
        peer.reset();
        StreamTest::TearDown();
    }
    // Both ends built on this class, each expecting the other's key.
    void connectBoth(const RSAWrapper& serverKey, const std::string& clientExpects)
    {
        LoopbackPair p;
        server = std::make_unique<End>(p.accepted, p.acceptedPeer, config(serverKey, keys().client.fingerprint()));
        client = std::make_unique<End>(p.connecting, p.connectingPeer, config(keys().client, clientExpects));
    }
    void connectBoth() { connectBoth(keys().server, keys().server.fingerprint()); }
    // The server end against a peer played by hand.
    void connectRaw(bool startPeer = true)
    {
        // The peer's first handshake bytes are already in its channel after construction and go
        // out with flush. With startPeer false they stay unsent, so the server cannot complete the
        // handshake and the test decides what it receives instead.
        LoopbackPair p;
        server = std::make_unique<End>(p.accepted, p.acceptedPeer, config(keys().server, keys().client.fingerprint()));
        peer = std::make_unique<RawPeer>(p.connecting, config(keys().client, keys().server.fingerprint()));
        if (startPeer) peer->flush();
    }
    bool bothUp()
    {
        return runUntil([&] { return server->owner.ups == 1 && client->owner.ups == 1; });
    }
    bool rawUp()
    {
        // No kernel event drives the raw peer, so the condition itself pumps it on each check.
        // Without that the server's handshake bytes would go unanswered and the wait would fail.
        return runUntil([&] {
            peer->pump();
            return server->owner.ups == 1 && peer->up();
        });
    }

    std::unique_ptr<End> server, client;
    std::unique_ptr<RawPeer> peer;
};

// Every owner callback records whether it came from inside the owner's own
// send or waitFor.
struct ReentryWatch {
    // True while a send or waitFor made through this struct is running. A callback arriving in
    // that time came from inside the call rather than from a later kernel pass; reentries adds the
    // flag as 0 or 1.
    bool inside = false;
    int reentries = 0;
    void watch(RecordingOwner& o)
    {
        o.onUp = [this](StreamConnection*) { reentries += inside; };
        o.onLowWater = [this](StreamConnection*) { reentries += inside; };
        // The handler present at this moment is copied and captured by value, then called after
        // the counting. Capturing a reference to onData instead would make the new handler call
        // itself without end.
        auto data = o.onData;
        o.onData = [this, data](StreamConnection* s, GUniqueBuf& d) {
            reentries += inside;
            if (data) data(s, d);
        };
    }
    void send(StreamConnection& s, const std::string& bytes)
    {
        inside = true;
        s.send(c2test::bytes(bytes));
        inside = false;
    }
    void waitFor(StreamConnection& s, size_t count, size_t minimum)
    {
        inside = true;
        s.waitFor(count, minimum);
        inside = false;
    }
};

TEST_F(CryptStream, HandshakeBringsBothEndsUpWithTheirProperties)
{
    connectBoth();
    EXPECT_TRUE(server->stream->isConnecting());
    EXPECT_EQ(server->stream->bytesSent(), 0u);
    ASSERT_TRUE(bothUp()) << c2test::allReports();
    EXPECT_TRUE(server->stream->isUp());
    EXPECT_EQ(server->stream->property("crypt/type"), "gcm128");
    EXPECT_EQ(server->stream->property("crypt/fingerprint"), keys().client.fingerprint());
    EXPECT_EQ(client->stream->property("crypt/fingerprint"), keys().server.fingerprint());
    // The same key gives two answers: property asks on the level of the inner stream and says
    // "tcp", while streamProperty describes the crypt stream itself and says "crypt".
    EXPECT_EQ(server->stream->property("stream/type"), "tcp");
    EXPECT_EQ(server->stream->streamProperty("stream/type"), "crypt");
    EXPECT_EQ(server->stream->property("tcp/port"), server->tcp->property("tcp/port"));
    EXPECT_EQ(server->stream->name(), "CryptStream:" + server->tcp->name());
    EXPECT_EQ(server->stream->propertyNames(),
              (std::set<std::string>{"crypt/fingerprint", "crypt/type", "stream/type", "tcp/ip", "tcp/port"}));
    EXPECT_STREQ(server->stream->typeName(), "crypt");
    // The handshake moved bytes, none of them counts as plaintext.
    EXPECT_GT(server->tcp->bytesSent(), 0u);
    EXPECT_EQ(server->stream->bytesSent(), 0u);
    EXPECT_EQ(server->stream->bytesReceived(), 0u);
    // The TCP streams start out Up, so the two expected lines belong to the two crypt streams, one
    // change each.
    EXPECT_EQ(c2test::countLines("COM2::StreamConnection\\(\\)::changeState\\(Up\\)"), 2);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(CryptStream, MegabyteBothWaysByteExactWithRandomWriteSizes)
{
    connectBoth();
    ReentryWatch watch;
    watch.watch(server->owner);
    watch.watch(client->owner);
    // The fixed seed makes both payloads the same on each run. The sizes drawn later also depend
    // on how the callbacks and sends interleave, so they can differ between runs.
    std::mt19937 rng(7);
    auto randomBytes = [&](size_t n) {
        std::string s(n, 0);
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    const std::string toClient = randomBytes(1 << 20), toServer = randomBytes(1 << 20);
    // Reads of random sizes too; the first requests are made before Up.
    server->owner.onData = [&](StreamConnection* s, GUniqueBuf&) { watch.waitFor(*s, 1 + rng() % 70000, 1); };
    // Exact sizes that never ask beyond the end of the data.
    client->owner.onData = [&](StreamConnection* s, GUniqueBuf&) {
        // Minimum 0 means exactly count, so a request for more than is still to come would never
        // be answered. With 300 bytes left and 5000 drawn, the request is cut to 300; with nothing
        // left, no request is made.
        const size_t left = toClient.size() - client->owner.allData.size();
        if (left > 0) watch.waitFor(*s, std::min<size_t>(1 + rng() % 5000, left), 0);
    };
    watch.waitFor(*server->stream, 100, 1);
    watch.waitFor(*client->stream, 100, 0);
    // Part of the data is sent before the handshake ends.
    size_t atServer = 0, atClient = 0;
    // One call makes up to four sends in each direction, the last cut to what remains. Towards the
    // server that is at most 4 x 3000 = 12000 bytes, so the 1048576 bytes need at least 88 calls
    // and are spread over many passes.
    auto sendSome = [&] {
        for (int i = 0; i < 4; ++i) {
            if (atServer < toClient.size()) {
                const size_t n = std::min<size_t>(1 + rng() % 20000, toClient.size() - atServer);
                watch.send(*server->stream, toClient.substr(atServer, n));
                atServer += n;
            }
            if (atClient < toServer.size()) {
                const size_t n = std::min<size_t>(1 + rng() % 3000, toServer.size() - atClient);
                watch.send(*client->stream, toServer.substr(atClient, n));
                atClient += n;
            }
        }
    };
    sendSome();
    ASSERT_TRUE(runUntil(
        [&] {
            sendSome();
            return client->owner.allData.size() >= toClient.size() && server->owner.allData.size() >= toServer.size();
        },
        60000));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
    EXPECT_TRUE(client->owner.allData == toClient);
    EXPECT_TRUE(server->owner.allData == toServer);
    EXPECT_EQ(watch.reentries, 0);
    // The receiver having its data doesn't prove that the senders' queues are settled, so the byte
    // counts are compared after both queues have emptied.
    ASSERT_TRUE(runUntil([&] { return server->stream->queuedBytes() == 0 && client->stream->queuedBytes() == 0; }));
    // Only plaintext counts.
    EXPECT_EQ(server->stream->bytesSent(), toClient.size());
    EXPECT_EQ(client->stream->bytesReceived(), toClient.size());
    EXPECT_EQ(client->stream->bytesSent(), toServer.size());
    // The TCP count also contains the handshake and what encryption adds to the data, so it has to
    // be larger than the plaintext.
    EXPECT_GT(server->tcp->bytesSent(), toClient.size());
    EXPECT_GE(server->owner.lowWaters, 1);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(CryptStream, OneByteAtATime)
{
    connectBoth();
    ASSERT_TRUE(bothUp());
    ReentryWatch watch;
    watch.watch(client->owner);
    std::string sent;
    client->owner.onData = [&](StreamConnection* s, GUniqueBuf&) { watch.waitFor(*s, 1, 0); };
    watch.waitFor(*client->stream, 1, 0);
    const size_t total = 20000;
    ASSERT_TRUE(runUntil(
        [&] {
            for (int i = 0; i < 50 && sent.size() < total; ++i) {
                // The values run 0, 31, 62 and so on, modulo 256. As 31 is odd, they repeat only
                // after 256 bytes, so a lost, doubled or swapped byte shows in the final
                // comparison.
                const std::string one(1, static_cast<char>(sent.size() * 31));
                sent += one;
                server->stream->send(c2test::bytes(one));
            }
            return client->owner.allData.size() == total;
        },
        60000));
    EXPECT_TRUE(client->owner.allData == sent);
    // Each request is for exactly one byte, so 20000 bytes must come as 20000 deliveries, none
    // merged.
    EXPECT_EQ(client->owner.data.size(), total);
    EXPECT_EQ(watch.reentries, 0);
}

TEST_F(CryptStream, RequestsAreAnsweredOnTheNextPassFromHeldPlaintext)
{
    connectRaw();
    ASSERT_TRUE(rawUp());
    // A request for exactly one byte, while the peer sends 20 in one go: one is delivered and 19
    // stay decrypted in the channel for the requests below.
    server->stream->waitFor(1, 0);
    ASSERT_TRUE(peer->channel.pushPlainText(GBufView(reinterpret_cast<const uint8_t*>("abcdefghijklmnopqrst"), 20)));
    peer->flush();
    ASSERT_TRUE(runUntil([&] { return server->owner.data.size() == 1; }));
    EXPECT_EQ(server->owner.data[0], "a");
    EXPECT_EQ(server->stream->channel().readable(), 19u);
    // 15 of the 19 held bytes: answered on the next pass, not inside waitFor,
    // and without asking the TCP stream for more.
    server->stream->waitFor(15, 0);
    EXPECT_EQ(server->owner.data.size(), 1u);
    EXPECT_TRUE(server->stream->isProcessPending());
    runPasses(2);
    ASSERT_EQ(server->owner.data.size(), 2u);
    EXPECT_EQ(server->owner.data[1], "bcdefghijklmnop");
    // The 15 bytes came from the held 19, leaving 4. A pending receive on the TCP stream here
    // would mean that the crypt stream had gone to the socket although it held enough.
    EXPECT_FALSE(server->tcp->isReceivePending());
    server->stream->waitFor(4, 0);
    runPasses(2);
    ASSERT_EQ(server->owner.data.size(), 3u);
    EXPECT_EQ(server->owner.data[2], "qrst");
    // Nothing held: the next request reads from the TCP stream.
    server->stream->waitFor(10, 1);
    runPasses(2);
    EXPECT_TRUE(server->tcp->isReceivePending());
    EXPECT_EQ(server->stream->bytesReceived(), 20u);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

// Sends made while the flush is pending add no further timer: the flush runs
// once, on the next pass, and the peer gets all three.
TEST_F(CryptStream, SendsWhileTheFlushIsPendingStartItOnce)
{
    connectBoth();
    ASSERT_TRUE(bothUp());
    // Handshake leftovers must be gone before the baselines are taken, or a flush still pending
    // would disturb both the timer count and the byte count.
    ASSERT_TRUE(runUntil([&] { return server->tcp->queuedBytes() == 0 && !server->stream->isFlushPending(); }));
    // The cast is unchecked: it holds as long as the fixture's timer manager is a
    // TimerPriorityQueue, whose statistics are needed here.
    auto* timers = static_cast<NS_KERN::TimerPriorityQueue*>(NS_KERN::TimerManager::timerManager());
    const uint64_t added = timers->statistics().d_zeroAdded;
    const uint64_t pieces = server->tcp->bytesSent();
    server->stream->send(c2test::bytes("abc"));
    EXPECT_TRUE(server->stream->isFlushPending());
    server->stream->send(c2test::bytes("def"));
    server->stream->send(c2test::bytes("ghi"));
    // Three sends, one zero timer: the first send starts the flush and the other two find it
    // pending.
    EXPECT_EQ(timers->statistics().d_zeroAdded, added + 1);
    EXPECT_EQ(server->tcp->bytesSent(), pieces); // nothing went out inside send
    client->stream->waitFor(9, 0);
    ASSERT_TRUE(runUntil([&] { return client->owner.allData.size() == 9; }));
    EXPECT_EQ(client->owner.allData, "abcdefghi");
    EXPECT_EQ(client->owner.data.size(), 1u);
    EXPECT_EQ(server->stream->bytesSent(), 9u);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(CryptStream, WrongServerKeyIsACertificateErrorAndNothingTravelsInClear)
{
    // The client expects another key than the one the server presents.
    connectBoth(keys().server, keys().other.fingerprint());
    const std::string secret = "hello-in-clear?";
    client->stream->send(c2test::bytes(secret));
    client->stream->waitFor(10, 1);
    ASSERT_TRUE(runUntil([&] { return !client->owner.downs.empty(); }));
    EXPECT_EQ(client->owner.ups, 0);
    // The fingerprint failure maps to 495 through statusFor. The data sent before the handshake is
    // not delivered later and doesn't count in bytesSent.
    EXPECT_EQ(client->owner.downs[0].status, 495u);
    EXPECT_EQ(client->owner.downs[0].reason, "failed negotiating crypt (fingerprint:fingerprint mismatch)");
    EXPECT_EQ(c2test::countLines("changeState\\(Down\\) - Certificate error \\(failed negotiating crypt "
                                 "\\(fingerprint:fingerprint mismatch\\)\\)"),
              1);
    EXPECT_TRUE(client->owner.data.empty());
    EXPECT_EQ(client->stream->bytesSent(), 0u);
    // The client destroyed, the server sees the connection end.
    client.reset();
    // A TCP stream that is Down keeps its socket open until it is destroyed. That is why the
    // client has to be reset before the server can see the end of the connection, as status 900.
    ASSERT_TRUE(runUntil([&] { return !server->owner.downs.empty(); }));
    EXPECT_EQ(server->owner.downs[0].status, 900u);
    EXPECT_TRUE(server->owner.data.empty());
}

TEST_F(CryptStream, PeerBytesNeverSeenInClear)
{
    // The peer stays silent, so the handshake cannot finish and the queued plaintext has no
    // encrypted way out; whatever the server writes now is handshake data.
    connectRaw(false);
    const std::string secret = "hello-in-clear?";
    server->stream->send(c2test::bytes(secret));
    // Collect the server's bytes until its Init is there; the plaintext must
    // not appear before the handshake is done.
    std::string wire;
    ASSERT_TRUE(runUntil([&] {
        char buf[65536];
        const ssize_t n = c2test::recvNow(peer->fd, buf, sizeof buf);
        if (n > 0) wire.append(buf, size_t(n));
        return wire.size() >= 36;
    }));
    runPasses(5);
    // The length is passed explicitly because the expected bytes contain zeros; built from the
    // pointer alone, the string would end at the first one and be empty.
    EXPECT_EQ(wire.substr(0, 6), std::string("\x00\x21\x13\x32\x01\x00", 6));
    EXPECT_EQ(wire.find(secret), std::string::npos);
}

TEST_F(CryptStream, GarbageInsteadOfInitIsCorrupt)
{
    connectRaw(false);
    server->stream->waitFor(10, 1);
    peer->writeRaw(std::string(64, '\x5a'));
    ASSERT_TRUE(runUntil([&] { return !server->owner.downs.empty(); }));
    EXPECT_EQ(server->owner.ups, 0);
    EXPECT_EQ(server->owner.downs[0].status, 902u);
    EXPECT_EQ(server->owner.downs[0].reason, "failed negotiating crypt (corrupt:Init validation failed)");
    // A few more passes give a second failure the chance to show up; the owner must hear Down
    // once.
    runPasses(5);
    EXPECT_EQ(server->owner.downs.size(), 1u);
    EXPECT_TRUE(server->stream->isDown());
}

// After Up, a block with one bit changed and a block sent twice each end the
// link with the channel's reason; nothing of the bad block is delivered.
TEST_F(CryptStream, AlteredOrReplayedBlockEndsTheLink)
{
    for (const bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "replayed" : "flipped");
        // Both variants run in one test, so reports and ends of the first round are cleared away.
        // Otherwise the count of one report at the end would include the earlier round's.
        reports().clear();
        server.reset();
        peer.reset();
        connectRaw();
        ASSERT_TRUE(rawUp());
        // Asking again from each delivery keeps a request open, so the server goes on reading and
        // meets the bad block instead of leaving it in the socket.
        server->owner.onData = [](StreamConnection* s, GUniqueBuf&) { s->waitFor(4096, 1); };
        server->stream->waitFor(4096, 1);
        // One good block first, so the stream's initial header is behind us.
        ASSERT_TRUE(peer->channel.pushPlainText(GBufView(reinterpret_cast<const uint8_t*>("good"), 4)));
        // The pieces are taken out rather than flushed, so the test keeps the exact bytes and can
        // send them again or change them.
        auto first = peer->pieces();
        ASSERT_EQ(first.size(), 1u);
        peer->writeRaw(first[0]);
        ASSERT_TRUE(runUntil([&] { return server->owner.allData == "good"; }));

        ASSERT_TRUE(peer->channel.pushPlainText(GBufView(reinterpret_cast<const uint8_t*>("evil"), 4)));
        auto next = peer->pieces();
        ASSERT_EQ(next.size(), 1u);
        if (replay) {
            peer->writeRaw(next[0]);
            ASSERT_TRUE(runUntil([&] { return server->owner.allData == "goodevil"; }));
            peer->writeRaw(next[0]);
        } else {
            // One bit of the last byte changes while the length stays the same, so the block
            // arrives complete and is refused for its content. In the replay case the bytes are
            // unchanged, and it is the repetition that is refused.
            next[0][next[0].size() - 1] ^= 0x01;
            peer->writeRaw(next[0]);
        }
        ASSERT_TRUE(runUntil([&] { return !server->owner.downs.empty(); }));
        EXPECT_EQ(server->owner.downs[0].status, 902u);
        EXPECT_EQ(server->owner.downs[0].reason, "failed decrypting (corrupt:failed pushing ciphertext)");
        EXPECT_EQ(server->owner.allData, replay ? "goodevil" : "good");
        EXPECT_EQ(countReports("^corrupt:failed pushing ciphertext$"), 1);
    }
}

TEST_F(CryptStream, ClosedConnectionPassesTheTcpReasonOn)
{
    connectRaw();
    ASSERT_TRUE(rawUp());
    // The open request and the two passes get the TCP stream waiting on a read before the peer
    // closes, so the close is seen as the end of the connection by that read.
    server->stream->waitFor(10, 1);
    runPasses(2);
    peer->closeFd();
    ASSERT_TRUE(runUntil([&] { return !server->owner.downs.empty(); }));
    EXPECT_EQ(server->owner.downs[0].status, 900u);
    EXPECT_EQ(server->owner.downs[0].reason, "disconnected");
    EXPECT_TRUE(server->stream->isDown());
    // One line from the TCP stream and one from the crypt stream, both with the same reason: the
    // inner failure is passed outwards unchanged.
    EXPECT_EQ(c2test::countLines("changeState\\(Down\\) - Link down \\(disconnected\\)"), 2);
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

TEST_F(CryptStream, DetachMovesTheInnerStreamAndTheTimersToo)
{
    connectBoth();
    ASSERT_TRUE(bothUp());
    // The request is made before detaching and must survive it. What the client sends meanwhile
    // stays undelivered for ten passes, then answers that same request after attach without
    // another waitFor.
    server->stream->waitFor(5, 0);
    server->stream->detach();
    EXPECT_TRUE(server->tcp->isDetached());
    client->stream->send(c2test::bytes("later"));
    runPasses(10);
    EXPECT_TRUE(server->owner.data.empty());
    server->stream->attach();
    EXPECT_FALSE(server->tcp->isDetached());
    ASSERT_TRUE(runUntil([&] { return !server->owner.data.empty(); }));
    EXPECT_EQ(server->owner.data[0], "later");
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

// The using declarations make the pause handlers public, so the test can call them directly.
struct PausableCrypt : CryptStreamConnection {
    using CryptStreamConnection::CryptStreamConnection;
    using CryptStreamConnection::handlePause;
    using CryptStreamConnection::handleUnpause;
};

TEST_F(CryptStream, PausingIsNotSupportedAndOnlyReported)
{
    LoopbackPair p;
    RecordingOwner o;
    auto inner = std::make_unique<TcpStreamConnection>(nullptr, NS_CORE::SmartSocket(p.accepted), p.acceptedPeer);
    PausableCrypt s(&o, std::move(inner), config(keys().server, keys().client.fingerprint()));
    s.handlePause();
    s.handleUnpause();
    ASSERT_EQ(reports().size(), 2u);
    for (const auto& r : reports()) {
        EXPECT_EQ(r.condition, "STILLTODO");
        EXPECT_EQ(r.file, "com2_cryptstreamconnection");
        EXPECT_EQ(r.message, "");
    }
    EXPECT_FALSE(s.isPaused());
    // The accepted descriptor belongs to the stream; the connecting one was given to no stream and
    // is closed by hand.
    NS_PLAT::closesocket(p.connecting);
}

TEST_F(CryptStream, FailureReasonsMapToStatusCodes)
{
    using R = CipherChannel::FailReason;
    EXPECT_EQ(CryptStreamConnection::statusFor(R::none), 200u);
    EXPECT_EQ(CryptStreamConnection::statusFor(R::corrupt), 902u);
    EXPECT_EQ(CryptStreamConnection::statusFor(R::unsupported), 400u);
    EXPECT_EQ(CryptStreamConnection::statusFor(R::signature), 400u);
    EXPECT_EQ(CryptStreamConnection::statusFor(R::fingerprint), 495u);
    // Checked before the next call, so it proves that the five known reasons report nothing. The
    // value 9 is none of them: it falls back to 400 and makes one report.
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(CryptStreamConnection::statusFor(static_cast<R>(9)), 400u);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(CryptStream, TwoHundredHandshakesInARow)
{
    for (int i = 0; i < 200; ++i) {
        // Resetting first closes the old sockets before new ones are made. Assigning over the
        // pointers alone would keep the old ends alive until their replacements had been built.
        server.reset();
        client.reset();
        connectBoth();
        ASSERT_TRUE(bothUp()) << "handshake " << i << "\n" << c2test::allReports();
        client->stream->send(c2test::bytes("ping"));
        server->stream->waitFor(4, 0);
        ASSERT_TRUE(runUntil([&] { return server->owner.allData == "ping"; })) << i;
    }
    EXPECT_TRUE(reports().empty()) << c2test::allReports();
}

} // namespace
