#include "crypt_cipherchannel.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "core_assert.h"
#include "core_bytecodec.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "crypt_diffiehellman.h"
#include "crypt_initialise.h"
#include "utl_hash.h"

namespace NS_CRYPT {

using NS_CORE::ByteReader;
using NS_CORE::putU16;
using NS_CORE::putU32;

namespace {

constexpr size_t DIGEST_LENGTH = 64;
constexpr size_t KEY_EXCERPT = 64;

// Hashes a followed by b, so the order of the arguments matters; derive relies on that to get a
// different transcript for each direction.
GUniqueBuf sha512(GBufView a, GBufView b = GBufView())
{
    if (b.empty()) return NS_UTL::Hash::compute(NS_UTL::Hash::Sha512, a);
    GUniqueBuf joined(0, 0, a.size() + b.size());
    joined.append(a.data(), a.size());
    joined.append(b.data(), b.size());
    return NS_UTL::Hash::compute(NS_UTL::Hash::Sha512, joined);
}

// 16 key bytes from a digest and the DH secret: the first 16 bytes of the
// shorter XOR the longer, then the longer alone.
GConstBuf makeKey(GBufView digest, GBufView secret)
{
    const GBufView& a = digest.size() <= secret.size() ? digest : secret;
    const GBufView& b = digest.size() <= secret.size() ? secret : digest;
    uint8_t key[stream::KEY_LENGTH] = {};
    const size_t na = std::min(stream::KEY_LENGTH, a.size());
    const size_t nb = std::min(stream::KEY_LENGTH, b.size());
    // With a 64-byte digest and a 256-byte secret, na and nb are both 16 and every key byte is an
    // XOR. With a 10-byte secret, bytes 0 to 9 are XORs and the second loop takes bytes 10 to 15
    // from the digest alone.
    for (size_t i = 0; i < na; ++i) key[i] = a.data()[i] ^ b.data()[i];
    for (size_t i = na; i < nb; ++i) key[i] = b.data()[i];
    CHECKF(b.size() >= stream::KEY_LENGTH, b.size());
    GConstBuf out(key, sizeof(key));
    // The stack copy is wiped with OPENSSL_cleanse because the compiler may drop a plain memset on
    // a local that is about to go out of scope.
    OPENSSL_cleanse(key, sizeof(key));
    return out;
}

// At most 64 bytes of a peer's key block, with control and non-ASCII bytes
// escaped, for a log line.
std::string excerpt(GBufView block)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const size_t n = std::min(block.size(), KEY_EXCERPT);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = block.data()[i];
        // The block comes from the peer, so a raw newline could split the log line. The backslash
        // is doubled as well, to keep a literal one apart from an escape.
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            // Two hex digits, high half first: byte 0x1b becomes \x1b.
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else
            out.push_back(static_cast<char>(c));
    }
    if (block.size() > n) out += "...";
    return out;
}

} // namespace

// An id without a name is printed as its number, so policies holding such ids can still be logged.
std::string CipherChannel::cipherName(CipherId id)
{
    switch (id) {
    case none: return "none";
    case gcm128: return "gcm128";
    case raw: return "raw";
    }
    return NS_CORE::VarArgs::format("%d", id);
}

std::string CipherChannel::failReasonName(FailReason reason)
{
    switch (reason) {
    case FailReason::none: return "none";
    case FailReason::corrupt: return "corrupt";
    case FailReason::unsupported: return "unsupported";
    case FailReason::signature: return "signature";
    case FailReason::fingerprint: return "fingerprint";
    }
    CHECKF(false, static_cast<uint32_t>(reason));
    return std::string();
}

// ---- CipherPolicy ----------------------------------------------------------

void CipherChannel::CipherPolicy::setPriority(std::vector<int> priority)
{
    d_priority = std::move(priority);
    // Every preferred cipher also counts as supported. setSupported adds the priorities again
    // after replacing the set, so the rule holds whichever setter runs last.
    for (int id : d_priority) d_supported.insert(id);
}

void CipherChannel::CipherPolicy::setSupported(std::unordered_set<int> supported)
{
    d_supported = std::move(supported);
    for (int id : d_priority) d_supported.insert(id);
}

// At least one supported cipher is required; an empty priority list is allowed.
bool CipherChannel::CipherPolicy::isValid() const
{
    if (d_supported.empty()) return false;
    for (int id : d_priority)
        if (!d_supported.count(id)) return false;
    return true;
}

std::string CipherChannel::CipherPolicy::toString() const
{
    std::string s = "supported:";
    bool first = true;
    for (int id : d_supported) {
        if (!first) s += ",";
        first = false;
        s += cipherName(id);
    }
    s += ", priority:";
    for (int id : d_priority) s += cipherName(id) + ",";
    return s;
}

// The first local priority that both sides support wins. The peer's list decides only when no
// local priority is shared: with no local priorities, a peer list of raw, and raw supported by
// both, the result is raw. If neither list names a shared cipher the call fails, even though the
// supported sets overlap.
bool CipherChannel::CipherPolicy::selectCipher(CipherId& out, const CipherPolicy& local, const CipherPolicy& peer)
{
    if (!CHECKF(local.isValid() && peer.isValid())) return false;
    std::unordered_set<int> common;
    for (int id : local.d_supported)
        if (peer.d_supported.count(id)) common.insert(id);
    if (common.empty()) return false;
    bool haveLocal = false;
    CipherId localChoice = none;
    for (int id : local.d_priority)
        if (common.count(id)) {
            localChoice = id;
            haveLocal = true;
            break;
        }
    for (int id : peer.d_priority) {
        if (!common.count(id)) continue;
        if (!haveLocal || id == localChoice) {
            out = id;
            return true;
        }
        // Reached when the peer ranks another shared cipher ahead of the local choice; the search
        // goes on and the local choice stands.
        LOGF(NS_CORE::WARN, "cipher priority mismatch (%s) vs (%s)", local.toString(), peer.toString());
    }
    if (haveLocal) {
        out = localChoice;
        return true;
    }
    return false;
}

// ---- Config ------------------------------------------------------------------

CipherChannel::Config::Config(const Config& other)
    : d_cipherPolicy(other.d_cipherPolicy), d_key(other.d_key.clone()), d_fingerprintPolicy(other.d_fingerprintPolicy)
{}

CipherChannel::Config& CipherChannel::Config::setRSAKey(RSAWrapper&& key)
{
    // The key is taken only when the policy already supports some cipher, so the policy has to be
    // in place first. Otherwise the call is reported and the configuration stays as it was.
    if (CHECKF(!d_cipherPolicy.supported().empty())) d_key = std::move(key);
    return *this;
}

CipherChannel::Config& CipherChannel::Config::setFingerprintPolicy(FingerprintPolicy&& policy)
{
    if (CHECKF(!d_cipherPolicy.supported().empty())) d_fingerprintPolicy = std::move(policy);
    return *this;
}

// ---- CipherChannel -----------------------------------------------------------

namespace {
CipherChannel::Steps& steps()
{
    // One set of hooks shared by all channels in the process. Where a hook is unset, the code at
    // that step uses the built-in operation.
    static CipherChannel::Steps s_steps;
    return s_steps;
}
} // namespace

void CipherChannel::setSteps(const Steps& s)
{
    // There is no locking, so hooks must be set while no channel is being built or is in its
    // handshake.
    steps() = s;
}

CipherChannel::CipherChannel(Config&& config) : d_config(std::move(config))
{
    initialise();
    GASSERT(d_config.cipherPolicy().isValid());

    GUniqueBuf dhBlock;
    if (const auto makeKeyPair = steps().makeKeyPair) {
        // The hook may supply the public block itself; if it leaves the block empty, the PEM text
        // is made from the key it produced.
        if (makeKeyPair(d_dhKey, dhBlock) && dhBlock.empty()) dhBlock = DiffieHellman::publicKeyPem(d_dhKey);
    } else {
        DiffieHellman dh;
        const EvpPkey& params = dh.params();
        if (GASSERT(!params.empty()) && dh.generateKey(d_dhKey)) dhBlock = DiffieHellman::publicKeyPem(d_dhKey);
    }

    GUniqueBuf keyBlock;
    if (!d_config.key().empty()) {
        if (CHECKF(d_config.key().hasPrivate()))
            keyBlock = d_config.key().publicKeyText();
        else
            d_config.setRSAKey(RSAWrapper());
    }

    // Layout: magic at 0, DH method at 4, a reserved byte at 5, the DH, key and extra lengths at
    // 6, 8 and 10, the supported mask at 12 and four priorities from 16. The zero fill covers the
    // reserved byte, the extra length and unused priority slots. parseInit reads the same order,
    // so the two must change together.
    uint8_t header[INIT_HEADER] = {};
    putU32(header, INIT_MAGIC);
    header[4] = DH_METHOD;
    putU16(header + 6, static_cast<uint16_t>(dhBlock.size()));
    putU16(header + 8, static_cast<uint16_t>(keyBlock.size()));
    uint32_t mask = 0;
    // Each id becomes one bit, e.g. id 3 sets the value 8; the modulo keeps the shift within 32
    // bits. parseInit turns the bits back into ids.
    for (int id : d_config.cipherPolicy().supported()) mask |= 1u << (static_cast<unsigned>(id) % 32);
    putU32(header + 12, mask);
    const auto& priority = d_config.cipherPolicy().priority();
    // The header has room for four priorities, so later ones are not sent.
    for (size_t i = 0; i < priority.size() && i < 4; ++i) header[16 + i] = static_cast<uint8_t>(priority[i]);

    GUniqueBuf init(0, 0, INIT_HEADER + dhBlock.size() + keyBlock.size() + INIT_CHECK);
    init.append(header, sizeof(header));
    init.append(dhBlock.data(), dhBlock.size());
    init.append(keyBlock.data(), keyBlock.size());
    // Taken before the check field is appended, because the peer recomputes it over the header and
    // blocks alone. The full digest is kept for the transcripts; only its first INIT_CHECK bytes
    // are sent.
    d_ownDigest = NS_UTL::Hash::compute(NS_UTL::Hash::Sha512, init);
    if (!CHECKF(d_ownDigest.size() == DIGEST_LENGTH, d_ownDigest.size())) d_ownDigest.reset();
    uint8_t check[INIT_CHECK] = {};
    if (!d_ownDigest.empty()) std::memcpy(check, d_ownDigest.data(), sizeof(check));
    init.append(check, sizeof(check));
    d_hsOut = std::move(init);
}

bool CipherChannel::fail(FailReason reason, const char* text)
{
    // The first reason is kept, so a follow-up failure does not hide the cause. The constant false
    // result lets callers fail and return in one statement.
    if (d_failReason == FailReason::none) {
        d_failReason = reason;
        d_failText = text;
    }
    d_state = State::Down;
    return false;
}

std::string CipherChannel::failText() const
{
    return failReasonName(d_failReason) + ":" + d_failText;
}

void CipherChannel::consumeInput(size_t n)
{
    if (n >= d_hsIn.size())
        d_hsIn.reset();
    else
        d_hsIn.adjust(static_cast<ptrdiff_t>(n), 0);
}

bool CipherChannel::pushCipherText(GBufView bytes, size_t& plaintext)
{
    return pushCipherText(GConstBuf(bytes.data(), bytes.size()), plaintext);
}

// True means no failure so far, not that anything can be read: an incomplete handshake message
// also returns true with plaintext at 0. On success plaintext is the number of bytes that became
// readable through this call.
bool CipherChannel::pushCipherText(GConstBuf&& bytes, size_t& plaintext)
{
    plaintext = 0;
    switch (d_state) {
    case State::Down: CHECKF(false, "Down"); return false;
    case State::Up: {
        // Counted as a difference because earlier plaintext may still be unread: 100 bytes before
        // and 150 after gives 50.
        const size_t before = d_rx.available();
        if (!d_rx.pushCipherText(std::move(bytes))) return fail(FailReason::corrupt, "failed pushing ciphertext");
        plaintext = d_rx.available() - before;
        return true;
    }
    case State::WaitForInit:
    case State::WaitForSignature: break;
    }
    if (!bytes.empty()) {
        // Grow by doubling: a peer may send its Init one byte at a time.
        if (d_hsIn.tailRoom() < bytes.size())
            d_hsIn.reserve(0, static_cast<ptrdiff_t>(std::max(bytes.size(), d_hsIn.size())));
        d_hsIn.append(bytes.data(), bytes.size());
    }
    bytes.reset();
    const bool ok = d_state == State::WaitForInit ? handleInit() : checkSignature();
    // The handshake may finish within this call with stream data already behind it. The receive
    // stream was new, so all it holds counts as fresh.
    if (ok && d_state == State::Up) plaintext = d_rx.available();
    return ok;
}

// Takes no step until the whole Init is present, then negotiates, derives the streams and queues
// the signature in that order. Each step needs the results of the one before, and each failure has
// already moved the channel to Down.
bool CipherChannel::handleInit()
{
    PeerInit init;
    switch (parseInit(init)) {
    case Parse::Incomplete: return true;
    case Parse::Failed: return false;
    case Parse::Complete: break;
    }
    CipherId selected = none;
    if (!negotiate(init, selected)) return false;
    GUniqueBuf ownTranscript;
    if (!derive(init, selected, ownTranscript)) return false;
    if (!queueSignature(ownTranscript)) return false;
    d_selected = selected;

    if (init.keyBlock.empty()) {
        // The blocks in init are views into d_hsIn, so the input is consumed only after their last
        // use.
        consumeInput(init.total);
        return setUp();
    }
    if (d_peerKey.empty()) {
        CHECKF(false);
        return fail(FailReason::corrupt, "failed loading public key");
    }
    // Set before the signature has been verified; until the channel is Up it names the key the
    // peer presented, without proof that the peer holds it.
    d_peerFingerprint = d_checkedFingerprint;
    d_state = State::WaitForSignature;
    consumeInput(init.total);
    // The signature may have arrived in the same push as the Init, and no further input might come
    // to trigger the check.
    return checkSignature();
}

// Header, lengths, check field and the peer's cipher policy. Nothing is
// parsed before the whole message has arrived.
CipherChannel::Parse CipherChannel::parseInit(PeerInit& init)
{
    if (d_hsIn.size() < INIT_HEADER) return Parse::Incomplete;
    ByteReader header(d_hsIn.data(), INIT_HEADER);
    uint32_t magic = 0, supportedMask = 0;
    uint8_t reserved = 0;
    uint16_t dhLen = 0, pubkeyLen = 0, extraLen = 0;
    uint8_t priority[4] = {};
    const bool read = header.u32(magic) && header.u8(init.dhMethod) && header.u8(reserved) && header.u16(dhLen) &&
                      header.u16(pubkeyLen) && header.u16(extraLen) && header.u32(supportedMask) &&
                      header.bytes(priority, sizeof(priority));
    // The lengths are judged as soon as the header is in, so an oversized claim fails at once and
    // the channel does not wait for a body that large.
    const size_t blocks = size_t{dhLen} + pubkeyLen + extraLen;
    if (!read || magic != INIT_MAGIC || dhLen == 0 || blocks >= MAX_INIT_BLOCKS) {
        fail(FailReason::corrupt, "Init validation failed");
        return Parse::Failed;
    }
    init.total = INIT_HEADER + blocks + INIT_CHECK;
    if (d_hsIn.size() < init.total) return Parse::Incomplete;

    ByteReader message(d_hsIn.data(), init.total);
    const uint8_t* check = nullptr;
    const uint8_t* dh = nullptr;
    const uint8_t* key = nullptr;
    // The extra block is stepped over without being read, but the digest below still covers it.
    if (!message.skip(INIT_HEADER) || !message.view(dh, dhLen) || !message.view(key, pubkeyLen) ||
        !message.skip(extraLen) || !message.view(check, INIT_CHECK)) {
        fail(FailReason::corrupt, "Init validation failed");
        return Parse::Failed;
    }
    init.dhBlock = GBufView(dh, dhLen);
    init.keyBlock = GBufView(key, pubkeyLen);
    // Covers the same range the sender hashed, so it equals the peer's own digest and can be used
    // in the transcripts.
    init.digest = NS_UTL::Hash::compute(NS_UTL::Hash::Sha512, GBufView(d_hsIn.data(), INIT_HEADER + blocks));
    // Detects a damaged or truncated Init; proof of who sent it comes from the signature.
    if (init.digest.size() != DIGEST_LENGTH || std::memcmp(init.digest.data(), check, INIT_CHECK) != 0) {
        fail(FailReason::corrupt, "init hash failed");
        return Parse::Failed;
    }

    std::vector<int> peerPriority;
    for (const uint8_t id : priority) {
        // Zero marks an unused priority slot. Unknown ids, here and in the mask, are reported and
        // left out, so a peer offering more ciphers can still agree on a shared one.
        if (id == 0) continue;
        if (id == gcm128 || id == raw)
            peerPriority.push_back(id);
        else
            CHECKF(false, static_cast<int>(id));
    }
    std::unordered_set<int> peerSupported;
    for (int n = 0; n < 32; ++n) {
        if (!(supportedMask & (1u << n))) continue;
        if (n == gcm128 || n == raw)
            peerSupported.insert(n);
        else
            CHECKF(false, n);
    }
    init.policy.setPriority(std::move(peerPriority));
    init.policy.setSupported(std::move(peerSupported));
    // Fails when no known cipher is left after the filtering.
    if (!init.policy.isValid()) {
        CHECKF(false, "invalid cipher policy");
        fail(FailReason::corrupt, "invalid cipher policy");
        return Parse::Failed;
    }
    return Parse::Complete;
}

// The cipher both sides accept, the peer's key against the fingerprint
// policy, and the DH method.
bool CipherChannel::negotiate(const PeerInit& init, CipherId& selected)
{
    if (!CipherPolicy::selectCipher(selected, d_config.cipherPolicy(), init.policy)) {
        CHECKF(false, "no cipher match - local=(%s), remote=(%s)", d_config.cipherPolicy().toString(),
               init.policy.toString());
        return fail(FailReason::unsupported, "no cipher match");
    }
    if (selected != gcm128 && selected != raw) {
        CHECKF(false, cipherName(selected));
        return fail(FailReason::unsupported, "unhandled cipher");
    }
    if (init.dhBlock.empty()) return fail(FailReason::corrupt, "dh_buf is empty");

    // The peer's key is parsed once here; its fingerprint and, later, the
    // signature check both use that parsed key.
    if (!checkRemotePublicKey(init.keyBlock)) return fail(FailReason::fingerprint, "fingerprint mismatch");

    if (init.dhMethod != DH_METHOD) {
        LOGF(NS_CORE::WARN, "unhandled dh_method (%d)", static_cast<int>(init.dhMethod));
        return fail(FailReason::unsupported, "unhandled dh method");
    }
    return true;
}

// The DH secret, the two transcripts and the stream pair keyed from them.
// ownTranscript receives this side's transcript, which it signs.
bool CipherChannel::derive(const PeerInit& init, CipherId selected, GUniqueBuf& ownTranscript)
{
    EvpPkey peerDh;
    if (!peerDh.publicKeyFromPem(init.dhBlock)) {
        LOG(NS_CORE::WARN, "failed loading peer_key");
        return fail(FailReason::corrupt, "bad peer key");
    }
    GUniqueBuf secret;
    const auto makeSecret = steps().makeSecret ? steps().makeSecret : &DiffieHellman::makeSecret;
    if (!makeSecret(secret, d_dhKey, peerDh)) {
        LOG(NS_CORE::WARN, "failed making DH secret");
        return fail(FailReason::corrupt, "could not construct secret");
    }

    // If A and B connect, A's own transcript is the hash of A's digest then B's, and B computes
    // the same value as its d_peerDigest. A's sending key therefore equals B's receiving key,
    // while the opposite direction gets a different one.
    ownTranscript = sha512(d_ownDigest, init.digest);
    d_peerDigest = sha512(init.digest, d_ownDigest);
    if (selected == gcm128) {
        d_tx = CipherStream(StreamType::GCM_128, makeKey(ownTranscript, secret));
        d_rx = DecipherStream(StreamType::GCM_128, makeKey(d_peerDigest, secret));
    } else {
        d_tx = CipherStream(StreamType::Raw, GConstBuf());
        d_rx = DecipherStream(StreamType::Raw, GConstBuf());
    }
    // The streams are keyed by now, so the secret is wiped before its buffer is released.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.reset();
    GASSERT(!d_tx.empty() && !d_rx.empty());
    return true;
}

// With a key of its own, this side signs its transcript; the Signature
// message follows whatever of the Init is still unsent.
bool CipherChannel::queueSignature(GBufView ownTranscript)
{
    if (d_config.key().empty()) return true;
    GUniqueBuf signature =
        steps().sign ? steps().sign(d_config.key(), ownTranscript) : d_config.key().sign(ownTranscript);
    if (signature.empty()) {
        CHECKF(false);
        return fail(FailReason::corrupt, "failed generating signature");
    }
    uint8_t sigHeader[SIGNATURE_HEADER];
    putU32(sigHeader, SIGNATURE_MAGIC);
    putU32(sigHeader + 4, static_cast<uint32_t>(signature.size()));
    d_hsOut.append(sigHeader, sizeof(sigHeader));
    d_hsOut.append(signature.data(), signature.size());
    return true;
}

// Loads the peer's key, if it sent one, and judges its fingerprint by the policy. An empty block
// skips the loading but not the policy, which then sees an empty fingerprint.
bool CipherChannel::checkRemotePublicKey(GBufView block)
{
    std::string fingerprint;
    if (!block.empty()) {
        d_peerKey.reset();
        if (d_peerKey.loadPublicKey(std::string(block.toStringView()))) fingerprint = d_peerKey.fingerprint();
        d_checkedFingerprint = fingerprint;
        // A key that cannot be loaded or fingerprinted is refused in every mode, Ignore included.
        if (fingerprint.empty()) {
            d_peerKey.reset();
            LOGF(NS_CORE::WARN, "failed generating public key string from '%s'", excerpt(block));
            CHECKF(false);
            return false;
        }
    }
    const FingerprintPolicy& policy = d_config.fingerprintPolicy();
    if (policy.matches(fingerprint)) return true;
    // The mode matters only for a mismatch: Ignore and Warn accept, Reject refuses, and Ask leaves
    // it to the callback, which runs inside the pushCipherText call.
    switch (policy.mode()) {
    case FingerprintPolicy::Ignore: return true;
    case FingerprintPolicy::Reject:
        LOGF(NS_CORE::WARN, "rejecting mismatched fingerprint (expected '%s', got '%s')", policy.expected(),
             fingerprint);
        return false;
    case FingerprintPolicy::Ask:
        if (!CHECKF(static_cast<bool>(policy.ask()))) return false;
        return policy.ask()(fingerprint, policy);
    case FingerprintPolicy::Warn:
        LOGF(NS_CORE::WARN, "accepting mismatched fingerprint (expected '%s', got '%s')", policy.expected(),
             fingerprint);
        return true;
    }
    CHECKF(false, static_cast<uint32_t>(policy.mode()));
    return false;
}

bool CipherChannel::checkSignature()
{
    if (d_hsIn.size() < SIGNATURE_HEADER) return true;
    ByteReader in(d_hsIn.data(), d_hsIn.size());
    uint32_t magic = 0, sigLen = 0;
    if (!in.u32(magic) || !in.u32(sigLen) || magic != SIGNATURE_MAGIC || sigLen == 0 || sigLen >= MAX_SIGNATURE)
        return fail(FailReason::signature, "Signature validation failed");
    const uint8_t* sig = nullptr;
    if (!in.view(sig, sigLen)) return true; // not all of it yet
    const GBufView signature(sig, sigLen);
    if (!d_peerKey.verify(d_peerDigest, signature)) {
        CHECKF(false);
        return fail(FailReason::signature, "Verification failed");
    }
    consumeInput(SIGNATURE_HEADER + sigLen);
    return setUp();
}

// Switches from handshake to streams. Anything unsent goes out as a header, queued plaintext
// follows in the order it was pushed, and leftover input goes to the receive stream. The state
// becomes Up only after all of that has worked.
bool CipherChannel::setUp()
{
    if (!d_hsOut.empty()) {
        // The peer still needs these bytes to finish its handshake, so they must come before any
        // stream data.
        if (!d_tx.pushHeader(GConstBuf(std::move(d_hsOut)))) {
            CHECKF(false);
            return fail(FailReason::corrupt, "internal error in setUp (tx.pushHeader)");
        }
    }
    for (const GUniqueBuf& pending : d_pending) {
        if (!d_tx.pushPlainText(pending)) {
            CHECKF(false);
            return fail(FailReason::corrupt, "internal error in setUp (tx.pushPlainText)");
        }
    }
    d_dhKey.reset();
    d_ownDigest.reset();
    d_pending.clear();
    d_pendingBytes = 0;
    d_hsOut.reset();
    // What follows the handshake messages is already stream data that arrived in the same pushes.
    if (!d_hsIn.empty()) {
        GConstBuf rest(std::move(d_hsIn));
        d_hsIn.reset();
        if (!d_rx.pushCipherText(std::move(rest))) {
            CHECKF(false);
            return fail(FailReason::corrupt, "internal error in setUp (rx.pushCipherText)");
        }
    }
    initialise();
    d_hsIn.reset();
    d_peerDigest.reset();
    d_peerKey.reset();
    d_state = State::Up;
    return true;
}

// The buffer's size on entry is the most to read, and on return it is the number of bytes read; it
// comes back empty when nothing is available.
void CipherChannel::pullPlainText(GUniqueBuf& buffer)
{
    if (!CHECKF(d_state == State::Up)) {
        buffer.reset();
        return;
    }
    const size_t n = std::min(buffer.size(), d_rx.available());
    if (n == 0) {
        buffer.reset();
        return;
    }
    // Shrinks from the back, with a signed difference: 100 bytes available for a 4096-byte buffer
    // adjusts by -3996.
    buffer.adjust(0, static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(buffer.size()));
    d_rx.read(buffer);
}

bool CipherChannel::hasCipherText()
{
    switch (d_state) {
    case State::Up: return d_tx.hasCipherText();
    case State::WaitForInit:
    case State::WaitForSignature: return !d_hsOut.empty();
    case State::Down: break;
    }
    CHECKF(false, "Down");
    return false;
}

void CipherChannel::pullCipherText(GUniqueBuf& out, size_t& plaintext)
{
    // Stays 0 during the handshake, whose bytes carry no user data.
    plaintext = 0;
    switch (d_state) {
    case State::Up: out = d_tx.pullCipherText(&plaintext); return;
    case State::WaitForInit:
    case State::WaitForSignature:
        out = std::move(d_hsOut);
        // Leaves a fresh empty buffer, so that hasCipherText turns false and queueSignature can
        // append to it later.
        d_hsOut = GUniqueBuf();
        return;
    case State::Down: break;
    }
    CHECKF(false, "Down");
    out.reset();
}

void CipherChannel::pullCipherText(GUniqueBuf& out)
{
    size_t plaintext = 0;
    pullCipherText(out, plaintext);
}

bool CipherChannel::pushPlainText(GBufView bytes)
{
    if (d_state == State::Up) {
        if (!d_tx.pushPlainText(bytes)) return fail(FailReason::corrupt, "failed in txPush");
        return true;
    }
    if (bytes.empty()) return true;
    // Kept here because the send stream has no key until derive has run; empty input is dropped
    // before this point.
    d_pending.emplace_back(bytes.data(), bytes.size(), 0, 0);
    d_pendingBytes += bytes.size();
    return true;
}

} // namespace NS_CRYPT
