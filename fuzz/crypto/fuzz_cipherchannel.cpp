// The receiving (service) side of a CipherChannel fed hostile bytes. The
// first byte picks the set-up:
//   bit 0: the service warns on an unknown peer key instead of rejecting it;
//   bit 1: the client holds an RSA key (and signs);
//   bit 2: after the edits the Init's check is computed afresh, so that
//          changed Init fields get past the check;
//   bit 3: no client: the rest of the input is what the service receives;
//   bits 4-5: the client's ciphers (gcm128, raw, both, raw then gcm128).
// Otherwise a genuine client runs back to back with the service and every
// byte it sends passes through the edits read from the input before the
// service receives it: records {u8 op, u16 offset into what the client sent,
// u8 n} with op%4 0: xor the byte with n, 1: insert the n bytes that follow,
// 2: delete n bytes, 3: append the n bytes that follow once the handshake is
// done. Byte 1 gives the size of the pieces pushed (0: whole chunks).
//
// Whenever the service comes Up rejecting unknown keys, its peer must be the
// client holding the one key it expects.
//
// The handshake steps of fuzz_handshake.h (fixed DH key pairs, remembered
// secrets and signatures, IVs from a generator seeded afresh for every run):
// a run costs no key generation and repeats exactly.
//
// With PORTWELL_FUZZ_CAPTURE set to a folder, the bytes the service received
// are written there (one file per run) to serve as seeds.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core_bytecodec.h"
#include "crypt_cipherchannel.h"
#include "crypt_rsawrapper.h"
#include "fuzz_handshake.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "utl_hash.h"

using NS_CRYPT::CipherChannel;
using NS_CRYPT::FingerprintPolicy;
using State = CipherChannel::State;

namespace {

using fuzzsupport::clientKey;
using fuzzsupport::serviceKey;

const std::string& clientFingerprint()
{
    static const std::string f = clientKey().fingerprint();
    return f;
}

const std::string& serviceFingerprint()
{
    static const std::string f = serviceKey().fingerprint();
    return f;
}

// ---- Channels ------------------------------------------------------------------

CipherChannel serviceChannel(bool warn)
{
    CipherChannel::Config c{CipherChannel::CipherPolicy({CipherChannel::gcm128, CipherChannel::raw})};
    c.setRSAKey(serviceKey().clone());
    c.setFingerprintPolicy(
        FingerprintPolicy(clientFingerprint(), warn ? FingerprintPolicy::Warn : FingerprintPolicy::Reject));
    return CipherChannel(std::move(c));
}

CipherChannel clientChannel(bool withKey, unsigned ciphers)
{
    static const std::vector<int> choices[4] = {{CipherChannel::gcm128},
                                                {CipherChannel::raw},
                                                {CipherChannel::gcm128, CipherChannel::raw},
                                                {CipherChannel::raw, CipherChannel::gcm128}};
    CipherChannel::Config c{CipherChannel::CipherPolicy(choices[ciphers & 3])};
    if (withKey) c.setRSAKey(clientKey().clone());
    c.setFingerprintPolicy(FingerprintPolicy(serviceFingerprint(), FingerprintPolicy::Reject));
    return CipherChannel(std::move(c));
}

std::string pullAll(CipherChannel& c)
{
    std::string out;
    while (c.state() != State::Down && c.hasCipherText()) {
        GUniqueBuf b;
        c.pullCipherText(b);
        if (b.empty()) break;
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return out;
}

void drainPlain(CipherChannel& c)
{
    if (c.state() != State::Up) return;
    GUniqueBuf b(1 << 16, 0, 0);
    c.pullPlainText(b);
}

struct Edit {
    uint8_t op;
    size_t offset;
    std::string bytes; // insert and append
    size_t n;          // xor value or delete count
};

// Sets the 4-byte check of the Init at the front of bytes, if it is whole.
void fixCheck(std::string& bytes)
{
    if (bytes.size() < CipherChannel::INIT_HEADER) return;
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t blocks = size_t{NS_CORE::getU16(h + 6)} + NS_CORE::getU16(h + 8) + NS_CORE::getU16(h + 10);
    const size_t body = CipherChannel::INIT_HEADER + blocks;
    if (bytes.size() < body + CipherChannel::INIT_CHECK) return;
    GUniqueBuf digest = NS_UTL::Hash::compute(NS_UTL::Hash::Sha512, GBufView(bytes.data(), body));
    if (digest.size() >= CipherChannel::INIT_CHECK)
        bytes.replace(body, CipherChannel::INIT_CHECK, reinterpret_cast<const char*>(digest.data()),
                      CipherChannel::INIT_CHECK);
}

void capture(const std::string& bytes)
{
    static const char* dir = std::getenv("PORTWELL_FUZZ_CAPTURE");
    static int count = 0;
    if (!dir || bytes.empty()) return;
    std::ofstream f(std::string(dir) + "/capture-" + std::to_string(count++), std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool push(CipherChannel& to, const std::string& bytes, size_t step)
{
    const size_t n = step ? step : bytes.size();
    for (size_t i = 0; i < bytes.size(); i += n) {
        if (to.state() == State::Down) return false;
        size_t plain = 0;
        if (!to.pushCipherText(GBufView(bytes.data() + i, std::min(n, bytes.size() - i)), plain)) return false;
        drainPlain(to);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::install();
    (void)clientFingerprint();
    (void)serviceFingerprint();
    fuzzhandshake::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    fuzzsupport::Reader in(data, size);
    fuzzhandshake::startRun();
    const uint8_t mode = in.u8();
    const bool warn = mode & 1;
    CipherChannel service = serviceChannel(warn);

    if (mode & 8) {
        const std::string_view rest = in.rest();
        std::string bytes(rest);
        if (mode & 4) fixCheck(bytes);
        size_t plain = 0;
        if (service.pushCipherText(GBufView(bytes.data(), bytes.size()), plain)) drainPlain(service);
        (void)pullAll(service);
        return 0;
    }

    const size_t step = in.u8();
    std::vector<Edit> edits;
    while (in.left() >= 4) {
        Edit e{};
        e.op = in.u8() % 4;
        e.offset = in.u16();
        e.n = in.u8();
        if (e.op == 1 || e.op == 3) e.bytes = std::string(in.take(e.n));
        edits.push_back(std::move(e));
    }
    // Applied from the highest offset down, so that each offset still names
    // the byte the client sent.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });

    CipherChannel client = clientChannel(mode & 2, (mode >> 4) & 3);
    // Plaintext both ways, pushed before the handshake and once it is done.
    static_cast<void>(client.pushPlainText(GBufView(std::string_view("client says hello"))));
    static_cast<void>(service.pushPlainText(GBufView(std::string_view("service says hello"))));

    size_t sent = 0; // bytes the client sent so far, before the edits
    std::string received;
    bool first = true;
    bool appended = false;
    for (int round = 0; round < 8; ++round) {
        bool moved = false;
        std::string fromClient = pullAll(client);
        if (!fromClient.empty()) {
            moved = true;
            std::string chunk = fromClient;
            for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
                if (it->offset < sent || it->offset >= sent + fromClient.size()) continue;
                const size_t at = it->offset - sent;
                if (at >= chunk.size()) continue;
                switch (it->op) {
                case 0: chunk[at] = static_cast<char>(chunk[at] ^ it->n); break;
                case 1: chunk.insert(at, it->bytes); break;
                case 2: chunk.erase(at, it->n); break;
                default: break;
                }
            }
            sent += fromClient.size();
            if (first && (mode & 4)) fixCheck(chunk);
            first = false;
            received += chunk;
            if (!push(service, chunk, step)) break;
        }
        if (service.state() == State::Up && !appended) {
            appended = true;
            std::string tail;
            for (const Edit& e : edits)
                if (e.op == 3) tail += e.bytes;
            if (!tail.empty()) {
                moved = true;
                received += tail;
                if (!push(service, tail, step)) break;
            }
        }
        if (service.state() == State::Down) break;
        const std::string fromService = pullAll(service);
        if (!fromService.empty() && client.state() != State::Down) {
            moved = true;
            static_cast<void>(push(client, fromService, 0));
            if (client.state() == State::Up)
                static_cast<void>(client.pushPlainText(GBufView(std::string_view("and more"))));
        }
        if (!moved) break;
    }
    capture(received);

    if (!warn && service.state() == State::Up && service.peerFingerprint() != clientFingerprint()) std::abort();
    return 0;
}
