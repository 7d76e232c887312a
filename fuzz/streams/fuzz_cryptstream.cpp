// The receiving side of a CryptStreamConnection (the service's end of an
// encrypted link) fed hostile bytes through an inner stream without a
// socket, on a real kernel so that its 0 ms timers run as they do in the
// service. The first byte picks the set-up:
//   bit 0: no client: the rest of the input after the header is what the
//          service receives;
//   bit 1: the client sends plaintext before its handshake is done.
// Byte 1 gives the size of the pieces the inner stream delivers (0: all it
// may), byte 2 seeds the sizes and minimums of the owner's requests.
// Otherwise a genuine client runs against the service and every byte it sends
// passes through edits read from the input: records {u8 op, u16 offset into
// what the client sent, u8 n} with op%3 0: xor the byte with n, 1: insert the
// n bytes that follow, 2: delete n bytes.
//
// The handshake costs no key generation and repeats exactly (fixed DH key
// pairs, remembered secrets and signatures, IVs from a generator seeded
// afresh for every run: fuzz_handshake.h).
//
// What must hold: plaintext the owner receives is always a prefix of what the
// genuine client sent (blocks are authenticated), the owner hears of Down at
// most once and with a status of the table, and never anything after it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "com2_cryptstreamconnection.h"
#include "com2_managedstreamconnection.h"
#include "crypt_rsawrapper.h"
#include "fuzz_handshake.h"
#include "fuzz_keys.h"
#include "fuzz_streamsupport.h"
#include "fuzz_support.h"
#include "kern_stdkernel.h"
#include "kern_timerpriorityqueue.h"

using NS_COM2::CryptStreamConnection;
using NS_COM2::StreamConnection;
using NS_CRYPT::CipherChannel;
using NS_CRYPT::FingerprintPolicy;

namespace {

using fuzzsupport::clientKey;
using fuzzsupport::serviceKey;

using fuzzsupport::kernel;

// The inner stream: the fuzzer plays its transport.
class Inner : public fuzzsupport::SocketlessStream {
public:
    Inner() : SocketlessStream(nullptr) {}
    const char* typeName() const override { return "fuzz"; }
    std::string name() const override { return "fuzz:0"; }
    std::string property(const std::string&) const override { return {}; }
    std::set<std::string> propertyNames() const override { return {}; }

    // Delivers up to step bytes (all the request's space for 0); the count taken.
    size_t feed(const std::string& bytes, size_t at, size_t step)
    {
        if (isDown()) return 0;
        size_t n = std::min(bytes.size() - at, receiveSpace());
        if (step) n = std::min(n, step);
        if (n == 0) return 0;
        std::memcpy(receiveData(), bytes.data() + at, n);
        handleReceived(n);
        return n;
    }
    // Everything the service queued, written at once.
    std::string drain()
    {
        std::string out;
        while (!isDown() && nextSendSize() > 0) {
            const size_t n = nextSendSize();
            out.append(reinterpret_cast<const char*>(nextSendData()), n);
            consumeSent(n);
        }
        return out;
    }
};

struct Owner : StreamConnection::Owner {
    std::string received;
    int ups = 0, downs = 0, afterDown = 0;
    uint32_t status = 0;
    uint32_t seed = 1;
    void ask(StreamConnection* s)
    {
        seed = seed * 1103515245u + 12345u;
        const size_t count = 1 + (seed >> 8) % 9000;
        s->waitFor(count, (seed >> 24) & 1 ? 1 : 0);
    }
    void handleStreamUp(StreamConnection*) override
    {
        afterDown += downs;
        ++ups;
    }
    void handleStreamDown(StreamConnection*, uint32_t st, const std::string&) override
    {
        afterDown += downs;
        ++downs;
        status = st;
    }
    void handleSendLowWater(StreamConnection*) override { afterDown += downs; }
    void handleStreamData(StreamConnection* s, GUniqueBuf& d) override
    {
        afterDown += downs;
        received.append(reinterpret_cast<const char*>(d.data()), d.size());
        ask(s);
    }
};

// Runs the thread's timers, as loop passes would, until the stream's
// deferred work is done (no socket to wait on here).
void settle(CryptStreamConnection& s)
{
    auto* queue = static_cast<NS_KERN::TimerPriorityQueue*>(NS_KERN::TimerManager::timerManager());
    for (int pass = 0; pass < 10000 && (s.isFlushPending() || s.isProcessPending()); ++pass) queue->runAllTimers();
}

std::string pullAll(CipherChannel& c)
{
    std::string out;
    while (c.state() != CipherChannel::State::Down && c.hasCipherText()) {
        GUniqueBuf b;
        c.pullCipherText(b);
        if (b.empty()) break;
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return out;
}

struct Edit {
    uint8_t op;
    size_t offset;
    std::string bytes;
    size_t n;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::install();
    fuzzhandshake::install();
    (void)clientKey();
    (void)serviceKey();
    (void)kernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    (void)kernel();
    fuzzhandshake::startRun();
    fuzzsupport::Reader in(data, size);
    const uint8_t mode = in.u8();
    const size_t step = in.u8();

    Owner owner;
    owner.seed = in.u8() + 1u;
    auto innerPtr = std::make_unique<Inner>();
    Inner& inner = *innerPtr;
    CipherChannel::Config config{CipherChannel::CipherPolicy({CipherChannel::gcm128})};
    config.setRSAKey(serviceKey().clone());
    config.setFingerprintPolicy(FingerprintPolicy(clientKey().fingerprint(), FingerprintPolicy::Reject));
    auto stream = std::make_unique<CryptStreamConnection>(&owner, std::move(innerPtr), std::move(config));
    owner.ask(stream.get());
    stream->send(GConstBuf("service hello", 13));

    auto feedAll = [&](const std::string& bytes) {
        size_t at = 0;
        int stuck = 0;
        while (at < bytes.size() && !stream->isDown() && stuck < 3) {
            const size_t n = inner.feed(bytes, at, step);
            at += n;
            stuck = n ? 0 : stuck + 1;
            settle(*stream);
        }
    };

    std::string plain; // what the genuine client sent as plaintext
    if (mode & 1) {
        feedAll(std::string(in.rest()));
    } else {
        std::vector<Edit> edits;
        while (in.left() >= 4) {
            Edit e{};
            e.op = in.u8() % 3;
            e.offset = in.u16();
            e.n = in.u8();
            if (e.op == 1) e.bytes = std::string(in.take(e.n));
            edits.push_back(std::move(e));
        }
        std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });

        CipherChannel::Config cc{CipherChannel::CipherPolicy({CipherChannel::gcm128})};
        cc.setRSAKey(clientKey().clone());
        cc.setFingerprintPolicy(FingerprintPolicy(serviceKey().fingerprint(), FingerprintPolicy::Reject));
        CipherChannel client(std::move(cc));
        auto say = [&](const std::string& s) {
            if (client.pushPlainText(GBufView(s.data(), s.size()))) plain += s;
        };
        if (mode & 2) say("early words from the client");

        size_t sent = 0;
        for (int round = 0; round < 12 && !stream->isDown(); ++round) {
            settle(*stream);
            const std::string fromService = inner.drain();
            if (!fromService.empty() && client.state() != CipherChannel::State::Down) {
                size_t produced = 0;
                // A client that fails stops sending; the service side is what is fuzzed.
                if (!client.pushCipherText(GBufView(fromService.data(), fromService.size()), produced)) break;
            }
            if (client.state() == CipherChannel::State::Up)
                say(std::string(static_cast<size_t>(round) * 700 + 1, static_cast<char>('a' + round)));
            const std::string fromClient = pullAll(client);
            if (fromClient.empty() && fromService.empty()) break;
            std::string chunk = fromClient;
            for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
                if (it->offset < sent || it->offset >= sent + fromClient.size()) continue;
                const size_t at = it->offset - sent;
                if (at >= chunk.size()) continue;
                switch (it->op) {
                case 0: chunk[at] = static_cast<char>(chunk[at] ^ it->n); break;
                case 1: chunk.insert(at, it->bytes); break;
                default: chunk.erase(at, it->n); break;
                }
            }
            sent += fromClient.size();
            feedAll(chunk);
        }
        // Authenticated blocks: nothing but the client's own bytes, in order.
        FUZZ_REQUIRE(plain.compare(0, owner.received.size(), owner.received) == 0);
    }
    settle(*stream);
    FUZZ_REQUIRE(owner.received.size() <= stream->bytesReceived());
    FUZZ_REQUIRE(owner.downs <= 1 && owner.afterDown == 0 && owner.ups <= 1);
    if (owner.downs)
        FUZZ_REQUIRE(owner.status == 900 || owner.status == 902 || owner.status == 400 || owner.status == 495);
    // Without the client's key no handshake can succeed.
    if (mode & 1) FUZZ_REQUIRE(owner.ups == 0 && owner.received.empty());
    stream.reset();
    return 0;
}
