// An encrypted link between the accepting side (PayloadConnection) and the
// connecting side (PayloadClient), both over in-memory transports joined back
// to back, with the service's bytes altered once the handshake is done.
//
// Input: u8 options, u8 count of messages, then the messages the service
// sends once the link is up ({u8 type, u16 length1, u16 length3}, the part
// bytes are a pattern), then edits of the service's bytes after link-up,
// records {u8 op, u16 offset, u8 n}: op%4 0: xor the byte at offset with n
// (n = 0: 0x01), 1: insert n bytes of value offset%256, 2: delete n bytes,
// 3: cut the stream after offset. options bit 0: the client reads in pieces
// of 1..16 bytes (from the next byte) instead of whole.
//
// The handshake costs no key generation and repeats exactly (fixed DH key
// pairs, remembered secrets and signatures, IVs from a generator seeded
// afresh for every run: fuzz_handshake.h).
//
// Checked: whatever the edits, the client delivers a prefix of the messages
// the service sent, each exactly as sent, and ends at most once; without an
// effective edit it delivers all of them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "com_payloadclient.h"
#include "comif_encryptionpolicy.h"
#include "crypt_rsawrapper.h"
#include "fuzz_handshake.h"
#include "fuzz_keys.h"
#include "fuzz_linksupport.h"
#include "fuzz_support.h"

using NS_COM::Payload;
using NS_COM::PayloadClient;
using NS_COM::PayloadConnection;
using NS_COMIF::EncryptionPolicy;
using Stage = NS_COM::PayloadClientOwner::Stage;

namespace {

using fuzzsupport::clientKey;
using fuzzsupport::serviceKey;

struct Message {
    uint8_t type;
    std::string part1, part3;
};

struct ServerOwner : NS_COM::PayloadConnectionOwner {
    int ups = 0, downs = 0;
    void handlePayload(PayloadConnection*, const Payload&) override {}
    void handleLinkUp(PayloadConnection*, uint32_t) override { ++ups; }
    void handleLinkDown(PayloadConnection*) override { ++downs; }
};

struct ClientOwner : NS_COM::PayloadClientOwner {
    std::vector<Message> got;
    int ups = 0, downs = 0;
    void handleLinkUp(PayloadClient*, uint32_t, const std::string&) override { ++ups; }
    void handlePayload(PayloadClient*, const Payload& p) override
    {
        FUZZ_REQUIRE(downs == 0);
        FUZZ_REQUIRE(p.data1.size() == p.length1 && p.data3.size() == p.length3 && p.data2.empty());
        got.push_back({static_cast<uint8_t>(p.type), std::string(p.data1.view().toStringView()),
                       std::string(p.data3.view().toStringView())});
    }
    void handleLinkDown(PayloadClient*, Stage, uint32_t, const std::string&) override
    {
        FUZZ_REQUIRE(downs == 0);
        ++downs;
    }
};

struct Edit {
    uint8_t op;
    uint16_t offset;
    uint8_t n;
};

std::string pattern(size_t n, uint8_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Applies the edits to the bytes after link-up; false when nothing changed.
bool applyEdits(std::string& bytes, const std::vector<Edit>& edits)
{
    const std::string before = bytes;
    for (const Edit& e : edits) {
        const size_t at = std::min<size_t>(e.offset, bytes.size());
        switch (e.op % 4) {
        case 0:
            if (at < bytes.size()) bytes[at] = static_cast<char>(bytes[at] ^ (e.n ? e.n : 1));
            break;
        case 1: bytes.insert(at, std::string(e.n ? e.n : 1, static_cast<char>(e.offset))); break;
        case 2: bytes.erase(at, e.n ? e.n : 1); break;
        case 3: bytes.resize(at); break;
        }
    }
    return bytes != before;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::install();
    fuzzhandshake::install();
    fuzzlink::Worker::run([] { (void)fuzzlink::kernel(); });
    EncryptionPolicy policy(serviceKey());
    policy.setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy(clientKey().fingerprint()));
    EncryptionPolicy::setPolicy(std::move(policy));
    return 0;
}

namespace {

void runInput(const uint8_t* data, size_t size)
{
    fuzzhandshake::startRun();
    fuzzsupport::Reader in(data, size);
    const uint8_t options = in.u8();
    const size_t piece = (options & 1) ? 1 + in.u8() % 16 : 0;
    std::vector<Message> sent;
    const size_t count = in.u8() % 8;
    for (size_t i = 0; i < count; ++i) {
        Message m;
        m.type = static_cast<uint8_t>(1 + in.u8() % 200);
        m.part1 = pattern(in.u16() % 3000, static_cast<uint8_t>(i));
        m.part3 = pattern(in.u16() % 300, static_cast<uint8_t>(i + 100));
        sent.push_back(std::move(m));
    }
    std::vector<Edit> edits;
    while (in.left() >= 4) {
        Edit e;
        e.op = in.u8();
        e.offset = in.u16();
        e.n = in.u8();
        edits.push_back(e);
    }

    ServerOwner serverOwner;
    ClientOwner clientOwner;
    {
        fuzzlink::MemoryPayloadConnection server(&serverOwner, 0xBEEFFEED, 1, 0);
        const sockaddr_in peer = fuzzlink::peerAddress();
        server.setConnection(7, &peer);
        fuzzlink::MemoryStream* s = server.transport();
        FUZZ_REQUIRE(s != nullptr);

        PayloadClient::Config config;
        config.mode = PayloadClient::Mode::Encrypted;
        config.key = clientKey().clone();
        config.peerFingerprint = NS_CRYPT::FingerprintPolicy(serviceKey().fingerprint());
        PayloadClient client(&clientOwner, std::move(config));
        auto own = std::make_unique<fuzzlink::MemoryStream>(nullptr);
        fuzzlink::MemoryStream* c = own.get();
        FUZZ_REQUIRE(client.adoptStream(std::move(own)));

        // The handshake, unaltered.
        std::string toClient, toServer;
        for (int round = 0; round < 50 && !(clientOwner.ups && serverOwner.ups); ++round) {
            fuzzlink::pass();
            toClient += s->takeSent();
            toServer += c->takeSent();
            toClient.erase(0, c->feed(toClient.data(), toClient.size()));
            toServer.erase(0, s->feed(toServer.data(), toServer.size()));
        }
        FUZZ_REQUIRE(clientOwner.ups == 1 && serverOwner.ups == 1 && clientOwner.downs == 0);

        for (Message& m : sent) {
            GConstBuf a(m.part1.data(), m.part1.size()), b, d(m.part3.data(), m.part3.size());
            FUZZ_REQUIRE(server.sendPayload(m.type, a, b, d));
        }
        // Everything the service sends from here, then altered.
        std::string after;
        for (int idle = 0, round = 0; idle < 3 && round < 1000; ++round) {
            fuzzlink::pass();
            const std::string more = s->takeSent();
            idle = more.empty() ? idle + 1 : 0;
            after += more;
        }
        const bool changed = applyEdits(after, edits);
        for (size_t off = 0; off < after.size() && !clientOwner.downs;) {
            const size_t n = piece ? std::min(piece, after.size() - off) : after.size() - off;
            const size_t took = c->feed(after.data() + off, n);
            off += took;
            fuzzlink::pass();
            // The stream asks for more ciphertext once it has handed on what
            // it holds, which may take a pass per block.
            for (int round = 0; round < 400 && took == 0 && !c->hasReceiveBuffer() && !clientOwner.downs; ++round)
                fuzzlink::pass();
            if (took == 0 && !c->hasReceiveBuffer()) break;
        }
        // Each block the client's stream holds is answered on a pass of its own.
        for (int round = 0; round < 400 && clientOwner.got.size() < sent.size() && !clientOwner.downs; ++round)
            fuzzlink::pass();

        FUZZ_REQUIRE(clientOwner.got.size() <= sent.size());
        for (size_t i = 0; i < clientOwner.got.size(); ++i)
            FUZZ_REQUIRE(clientOwner.got[i].type == sent[i].type && clientOwner.got[i].part1 == sent[i].part1 &&
                         clientOwner.got[i].part3 == sent[i].part3);
        if (!changed) FUZZ_REQUIRE(clientOwner.got.size() == sent.size());
        client.disconnect();
        server.disconnect();
    }
    fuzzlink::pass();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzlink::Worker::run([&] { runInput(data, size); });
    return 0;
}
