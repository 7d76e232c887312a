// Cipher stream pair (encrypt and decrypt through 4096-byte blocks) against
// plain EVP AES-128-GCM encrypt+decrypt loops over the same block size (the
// reference: each context keyed once, only a fresh random IV per block; also
// shown: the same loop drawing its IVs in batches, and a loop that passes
// cipher and key again for every block), full handshakes between two channels
// in memory, and the handshake's costly pieces.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core_assert.h"
#include "crypt_cipherchannel.h"
#include "crypt_cipherstream.h"
#include "crypt_decipherstream.h"
#include "crypt_diffiehellman.h"
#include "crypt_evp_pkey.h"
#include "crypt_rsawrapper.h"

namespace {

// Measures bulk encryption and the cost of setting up a secured channel. The throughput benchmarks
// push the same amount of data block by block through an encrypt and decrypt pair, differing in
// how the key and the IVs are supplied. The handshake benchmark shuttles bytes between two
// channels until both are up, and smaller benchmarks time single key operations. RatioReporter
// keeps the byte rates by full benchmark name, and main looks them up under those exact names to
// print the ratios.
constexpr size_t kTotal = 256u << 20;
// 256 MiB in blocks of 4096 bytes makes 65536 blocks per iteration.
constexpr size_t kBlock = 4096;

// The array is static, so the buffer may refer to it after the return. The EVP loops use the same
// 16 bytes.
GConstBuf key()
{
    static const uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return GConstBuf(k, sizeof(k));
}

void BM_CipherStreamPair(benchmark::State& state)
{
    std::vector<uint8_t> plain(kBlock, 0x5a);
    GUniqueBuf out(kBlock, 0, 0);
    for (auto _ : state) {
        // Both streams are built anew in each iteration, so their key setup is timed, but it is
        // spread over 65536 blocks.
        NS_CRYPT::CipherStream tx(NS_CRYPT::StreamType::GCM_128, key());
        NS_CRYPT::DecipherStream rx(NS_CRYPT::StreamType::GCM_128, key());
        // Sender and receiver go in lockstep: each block is deciphered and read out before the
        // next one is pushed, so no backlog builds up.
        for (size_t done = 0; done < kTotal; done += kBlock) {
            tx.pushPlainText(GBufView(plain.data(), plain.size()));
            GUniqueBuf block = tx.pullCipherText();
            if (!rx.pushCipherText(GConstBuf(std::move(block)))) state.SkipWithError("decipher failed");
            rx.read(out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Each byte is encrypted and decrypted but counted once. The EVP loops count the same way.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_PlainEvpGcm(benchmark::State& state)
{
    // Each block carries 4100 bytes, while the reported rate counts 4096 of them.
    std::vector<uint8_t> plain(kBlock + 4, 0x5a), cipher(kBlock + 4 + 16), back(kBlock + 4 + 16);
    uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t iv[12], tag[16];
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kBlock) {
            int n = 0, f = 0;
            // GCM must not see the same IV twice under one key, so each block draws a new one.
            // Twelve bytes is the default GCM IV length and needs no extra setting.
            RAND_bytes(iv, sizeof(iv));
            // Passing cipher and key again makes OpenSSL redo the key setup for each block, which
            // is the cost this variant shows.
            EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, k, iv);
            EVP_EncryptUpdate(enc, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
            EVP_EncryptFinal_ex(enc, cipher.data() + n, &f);
            // The tag exists only after the final encrypt call, so it is fetched here and not
            // earlier.
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
            EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, k, iv);
            // The expected tag has to be in place before the final decrypt call, which compares it
            // and returns 1 only on a match.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
            EVP_DecryptUpdate(dec, back.data(), &n, cipher.data(), static_cast<int>(plain.size()));
            if (EVP_DecryptFinal_ex(dec, back.data() + n, &f) != 1) state.SkipWithError("decrypt failed");
        }
        benchmark::DoNotOptimize(back.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_PlainEvpGcmKeyedOnce(benchmark::State& state)
{
    std::vector<uint8_t> plain(kBlock + 4, 0x5a), cipher(kBlock + 4 + 16), back(kBlock + 4 + 16);
    uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t iv[12], tag[16];
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Cipher and key are set here with no IV. Both contexts keep them for the whole benchmark.
    EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, k, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, k, nullptr);
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kBlock) {
            int n = 0, f = 0;
            RAND_bytes(iv, sizeof(iv));
            // Null cipher and key leave the earlier ones in force, so only the IV changes.
            EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(enc, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
            EVP_EncryptFinal_ex(enc, cipher.data() + n, &f);
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
            EVP_DecryptUpdate(dec, back.data(), &n, cipher.data(), static_cast<int>(plain.size()));
            if (EVP_DecryptFinal_ex(dec, back.data() + n, &f) != 1) state.SkipWithError("decrypt failed");
        }
        benchmark::DoNotOptimize(back.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The same loop drawing its IVs 64 blocks' worth at a time, as the stream
// does: it shows the cost of the AES path alone.
void BM_PlainEvpGcmKeyedOncePooledIv(benchmark::State& state)
{
    std::vector<uint8_t> plain(kBlock + 4, 0x5a), cipher(kBlock + 4 + 16), back(kBlock + 4 + 16);
    uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t pool[12 * 64], tag[16];
    // Starts out as fully used, which makes the first block fill the pool.
    size_t used = sizeof(pool);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, k, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, k, nullptr);
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kBlock) {
            int n = 0, f = 0;
            // The pool is 768 bytes, a multiple of 12, so used meets the end exactly after 64
            // blocks. An iteration thus makes 1024 RAND_bytes calls instead of 65536.
            if (used == sizeof(pool)) {
                RAND_bytes(pool, sizeof(pool));
                used = 0;
            }
            // Points into the pool without copying. The refill happens only at the top of a later
            // block, when this IV is no longer needed.
            const uint8_t* iv = pool + used;
            used += 12;
            EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(enc, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
            EVP_EncryptFinal_ex(enc, cipher.data() + n, &f);
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
            EVP_DecryptUpdate(dec, back.data(), &n, cipher.data(), static_cast<int>(plain.size()));
            if (EVP_DecryptFinal_ex(dec, back.data() + n, &f) != 1) state.SkipWithError("decrypt failed");
        }
        benchmark::DoNotOptimize(back.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Collects everything a channel wants to send at the moment. An empty result means it has nothing
// to say or is down, and BM_Handshake then skips the push.
std::string pullAll(NS_CRYPT::CipherChannel& c)
{
    std::string s;
    while (c.state() != NS_CRYPT::CipherChannel::State::Down && c.hasCipherText()) {
        GUniqueBuf b;
        c.pullCipherText(b);
        // An empty pull ends the loop even if hasCipherText() still says yes, so it cannot spin.
        if (b.empty()) break;
        s.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return s;
}

// Brings up two channels that talk through strings only. Key generation and fingerprints stay
// outside the timing, while configuration, key clones and the handshake proper are inside.
void BM_Handshake(benchmark::State& state)
{
    using NS_CRYPT::CipherChannel;
    NS_CRYPT::RSAWrapper ka, kb;
    ka.generateKeys();
    kb.generateKeys();
    const std::string fa = ka.fingerprint(), fb = kb.fingerprint();
    for (auto _ : state) {
        CipherChannel::Config ca{CipherChannel::CipherPolicy({CipherChannel::gcm128})};
        // Fingerprints are crossed: a is told to expect b's key, and b below is told to expect
        // a's.
        ca.setRSAKey(ka.clone()).setFingerprintPolicy(NS_CRYPT::FingerprintPolicy(fb));
        CipherChannel::Config cb{CipherChannel::CipherPolicy({CipherChannel::gcm128})};
        cb.setRSAKey(kb.clone()).setFingerprintPolicy(NS_CRYPT::FingerprintPolicy(fa));
        CipherChannel a(std::move(ca)), b(std::move(cb));
        size_t plain = 0;
        // Four exchanges are the upper limit. A handshake that has not finished by then is caught
        // by the state check after the loop.
        for (int round = 0; round < 4; ++round) {
            // Both sides are drained before either is fed, so an answer to this round's bytes
            // travels in the next round.
            const std::string toB = pullAll(a), toA = pullAll(b);
            if (!toB.empty() && !b.pushCipherText(GBufView(toB.data(), toB.size()), plain)) break;
            if (!toA.empty() && !a.pushCipherText(GBufView(toA.data(), toA.size()), plain)) break;
        }
        if (a.state() != CipherChannel::State::Up || b.state() != CipherChannel::State::Up)
            state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The costly pieces of a handshake on their own; the derive also beside its
// bare OpenSSL call.
NS_CRYPT::RSAWrapper& serviceKey()
{
    // One key pair serves both RSA benchmarks, since generating it is far dearer than a clone or a
    // signature.
    static NS_CRYPT::RSAWrapper k = [] {
        NS_CRYPT::RSAWrapper w;
        w.generateKeys();
        return w;
    }();
    return k;
}

// BM_Handshake pays this cost twice per iteration, once for each channel.
void BM_RsaClone(benchmark::State& state)
{
    for (auto _ : state) {
        NS_CRYPT::RSAWrapper copy = serviceKey().clone();
        if (copy.empty()) state.SkipWithError("clone failed");
        benchmark::DoNotOptimize(copy.key());
    }
}

void BM_RsaSign(benchmark::State& state)
{
    const std::string t(64, 't');
    for (auto _ : state) benchmark::DoNotOptimize(serviceKey().sign(GBufView(t)).data());
}

// The DiffieHellman object and the key are made and freed in each pass, so their setup and release
// are included.
void BM_DhKeyPair(benchmark::State& state)
{
    for (auto _ : state) {
        NS_CRYPT::DiffieHellman dh;
        NS_CRYPT::EvpPkey key;
        if (!dh.generateKey(key)) state.SkipWithError("keygen failed");
    }
}

void BM_DhMakeSecret(benchmark::State& state)
{
    NS_CRYPT::DiffieHellman dh;
    NS_CRYPT::EvpPkey a, b;
    // Both pairs are made once before the loop, leaving only the derivation to be timed.
    if (!dh.generateKey(a) || !dh.generateKey(b)) state.SkipWithError("keygen failed");
    for (auto _ : state) {
        GUniqueBuf secret;
        if (!NS_CRYPT::DiffieHellman::makeSecret(secret, a, b)) state.SkipWithError("derive failed");
    }
}

// The reference: a derive with the peer set unchecked.
void BM_DhBareDerive(benchmark::State& state)
{
    NS_CRYPT::DiffieHellman dh;
    NS_CRYPT::EvpPkey a, b;
    if (!dh.generateKey(a) || !dh.generateKey(b)) state.SkipWithError("keygen failed");
    uint8_t out[256];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a.get(), nullptr);
        // n is capacity on entry and secret length on return, so it is set anew for each derive.
        size_t n = sizeof(out);
        // The calls must come in this order: init, then peer, then derive. The chain stops at the
        // first failure, and the context is freed either way.
        if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer_ex(ctx, b.get(), 0) != 1 ||
            EVP_PKEY_derive(ctx, out, &n) != 1)
            state.SkipWithError("derive failed");
        EVP_PKEY_CTX_free(ctx);
    }
}

BENCHMARK(BM_RsaClone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DhKeyPair)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DhMakeSecret)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DhBareDerive)->Unit(benchmark::kMicrosecond);
// MinTime becomes part of the reported name as "/min_time:2.000". Changing it here means changing
// the lookup strings in main too.
BENCHMARK(BM_CipherStreamPair)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainEvpGcmKeyedOnce)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainEvpGcmKeyedOncePooledIv)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainEvpGcm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond);

// Keeps the byte rates so that the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Benchmarks that set no byte count, such as the handshake, have no such counter and
            // are left out.
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    NS_CORE::Assert::setFailureHandler(&NS_CORE::Assert::failStderr);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Looking up an absent name yields 0, so the tests below drop the lines whose benchmarks were
    // filtered out.
    const double stream = reporter.rates["BM_CipherStreamPair/min_time:2.000"];
    const double once = reporter.rates["BM_PlainEvpGcmKeyedOnce/min_time:2.000"];
    const double rekeyed = reporter.rates["BM_PlainEvpGcm/min_time:2.000"];
    // The stream rate is on top: 3000 MB/s against 4000 MB/s prints 0.75. MB here means 1e6 bytes.
    if (stream > 0 && once > 0)
        std::printf("cipher stream pair: %.1f MB/s, reference EVP AES-128-GCM loop keyed once: %.1f MB/s, ratio %.2f\n",
                    stream / 1e6, once / 1e6, stream / once);
    const double pooled = reporter.rates["BM_PlainEvpGcmKeyedOncePooledIv/min_time:2.000"];
    if (stream > 0 && pooled > 0)
        std::printf("  (EVP loop keyed once, IVs drawn 64 blocks at a time: %.1f MB/s, ratio %.2f)\n", pooled / 1e6,
                    stream / pooled);
    if (stream > 0 && rekeyed > 0)
        std::printf("  (EVP loop re-keyed every block: %.1f MB/s, ratio %.2f)\n", rekeyed / 1e6, stream / rekeyed);
    benchmark::Shutdown();
    return 0;
}
