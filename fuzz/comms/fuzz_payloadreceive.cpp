// The receiving side of the accepting end's payload connection in Raw mode,
// fed through an in-memory transport: the peer's hello, headers and parts,
// cut at the points the input chooses.
//
// Input: u8 options, then records {u8 n, n bytes}: each record's bytes reach
// the transport in one read; a record with n = 0 runs one loop pass instead.
// options bits 0-1: part limit 64, 4096, 65536 or 1 MiB; bit 2: the owner
// disconnects inside handlePayload of a type-9 message; bit 3: the owner
// answers every message from inside handlePayload.
//
// Checked: the service's bytes start with the Raw prefix and its hello; the
// owner never sees a heartbeat, a part longer than the limit or a part whose
// size differs from its header's length; nothing reaches it after the link
// went down or was disconnected, and the link goes down at most once.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comif_encryptionpolicy.h"
#include "fuzz_linksupport.h"
#include "fuzz_support.h"

using NS_COM::Payload;
using NS_COM::PayloadConnection;
using NS_COMIF::EncryptionPolicy;

namespace {

struct Owner : NS_COM::PayloadConnectionOwner {
    uint32_t limit = 0;
    bool disconnectOn9 = false;
    bool answer = false;
    bool ended = false;
    int ups = 0, downs = 0;

    void handlePayload(PayloadConnection* c, const Payload& p) override
    {
        FUZZ_REQUIRE(!ended && ups == 1);
        FUZZ_REQUIRE(p.type != 0);
        FUZZ_REQUIRE(p.data1.size() == p.length1 && p.data2.size() == p.length2 && p.data3.size() == p.length3);
        FUZZ_REQUIRE(p.length1 <= limit && p.length2 <= limit && p.length3 <= limit);
        if (answer) {
            GConstBuf a("ok", 2), b, d;
            (void)c->sendPayload(1, a, b, d);
        }
        if (disconnectOn9 && p.type == 9) {
            c->disconnect();
            ended = true;
            // The copy stays whole.
            FUZZ_REQUIRE(p.data1.size() == p.length1);
        }
    }
    void handleLinkUp(PayloadConnection*, uint32_t) override
    {
        FUZZ_REQUIRE(!ended && ups == 0);
        ++ups;
    }
    void handleLinkDown(PayloadConnection*) override
    {
        FUZZ_REQUIRE(!ended && downs == 0);
        ++downs;
        ended = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::install();
    fuzzlink::Worker::run([] { (void)fuzzlink::kernel(); });
    EncryptionPolicy::setPolicy(EncryptionPolicy(NS_CRYPT::RSAWrapper()).setMode(1, EncryptionPolicy::Mode::Raw));
    return 0;
}

namespace {

void runInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Reader in(data, size);
    const uint8_t options = in.u8();
    static const uint32_t limits[4] = {64, 4096, 65536, 1u << 20};

    Owner owner;
    owner.limit = limits[options & 3];
    owner.disconnectOn9 = options & 4;
    owner.answer = options & 8;
    {
        fuzzlink::MemoryPayloadConnection conn(&owner, 0xBEEFFEED, 1, 0);
        conn.setMaxPartSize(owner.limit);
        const sockaddr_in peer = fuzzlink::peerAddress();
        conn.setConnection(7, &peer);
        fuzzlink::MemoryStream* t = conn.transport();
        FUZZ_REQUIRE(t != nullptr);
        const std::string first = t->takeSent();
        FUZZ_REQUIRE(first.size() == 28 && first.compare(0, 4, "\x81\x60\x40\x20", 4) == 0 &&
                     first.compare(4, 4, "\xed\xfe\xef\xbe", 4) == 0);
        while (in.left() > 0) {
            const uint8_t n = in.u8();
            if (n == 0) {
                fuzzlink::pass();
                continue;
            }
            const std::string_view bytes = in.take(n);
            if (owner.ended || !conn.isConnected()) continue;
            t->feed(bytes.data(), bytes.size());
            if (conn.isConnected()) (void)t->takeSent();
        }
        fuzzlink::pass();
    }
    fuzzlink::pass();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzlink::Worker::run([&] { runInput(data, size); });
    return 0;
}
