/*
 * Frames and enciphers an outgoing byte stream as a series of blocks. The constructor puts a
 * stream prefix into the current buffer and opens the first block behind it. Pushed plaintext is
 * appended or enciphered straight into that buffer; a block that fills up is finished and queued,
 * and the next one is opened. A pull drains the queue first and then closes a partly filled block,
 * so blocks leave in counter order. A stream whose setup failed has type None and refuses every
 * push.
 */
#include "crypt_cipherstream.h"

#include <cstring>

#include <openssl/crypto.h>

#include "core_assert.h"
#include "core_bytecodec.h"
#include "core_v2masterlogger.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

using NS_CORE::putU16;
using NS_CORE::putU32;

std::string streamTypeName(uint32_t type)
{
    switch (static_cast<StreamType>(type)) {
    case StreamType::None: return "None";
    case StreamType::Raw: return "Raw";
    case StreamType::GCM_128: return "GCM_128";
    case StreamType::CBC_128: return "CBC_128";
    }
    CHECKF(false, type);
    return "?";
}

// Types without a header, None and unknown values included, give 0 rather than an assertion.
size_t stream::headerSize(uint32_t type)
{
    switch (static_cast<StreamType>(type)) {
    case StreamType::Raw: return RAW_HEADER;
    case StreamType::GCM_128: return GCM_HEADER;
    case StreamType::CBC_128: return CBC_HEADER;
    default: return 0;
    }
}

// Clears a key held alone before its memory goes back to the heap.
void cleanseKey(GConstBuf& key)
{
    // Views and buffers with other holders are left alone, since wiping them would destroy a key
    // somebody else still uses.
    if (key.empty() || key.isView() || (key.isShared() && key.useCount() > 1)) return;
    OPENSSL_cleanse(const_cast<uint8_t*>(key.data()), key.size());
}

CipherStream::CipherStream(StreamType type, GConstBuf key) : d_type(type), d_key(std::move(key))
{
    initialise();
    AESContext::Mode mode = AESContext::GCM;
    switch (type) {
    case StreamType::Raw: break;
    case StreamType::GCM_128: mode = AESContext::GCM; break;
    case StreamType::CBC_128: mode = AESContext::CBC; break;
    default:
        CHECKF(false, static_cast<uint32_t>(type));
        d_type = StreamType::None;
        return;
    }
    if (type != StreamType::Raw) {
        // The context must exist before the key check, because the required key length is read
        // from it.
        d_aes.emplace(mode);
        // The key schedule is made once; each block sets only its IV.
        if (!CHECKF(d_key.size() == d_aes->context().keyLength(), d_key.size()) ||
            !CHECKF(d_aes->setKey(AESWrapper::Encrypt, d_key))) {
            d_type = StreamType::None;
            d_aes.reset();
            return;
        }
    }
    // The prefix is not sent by itself: it shares the buffer with the first block and leaves
    // together with it.
    uint8_t initial[stream::INITIAL_SIZE] = {};
    putU32(initial, stream::INITIAL_MAGIC);
    initial[4] = static_cast<uint8_t>(stream::INITIAL_SIZE);
    initial[5] = static_cast<uint8_t>(type);
    initial[6] = static_cast<uint8_t>(stream::headerSize(static_cast<uint32_t>(type)));
    d_current = GUniqueBuf(0, 0, stream::INITIAL_SIZE + blockCapacity());
    d_current.append(initial, sizeof(initial));
    if (!CHECKF(openBlock())) {
        d_type = StreamType::None;
        d_aes.reset();
    }
}

CipherStream::~CipherStream()
{
    cleanseKey(d_key);
}

size_t CipherStream::blockCapacity() const
{
    // Header, payload, counter and a padding block at most.
    return stream::headerSize(static_cast<uint32_t>(d_type)) + d_maxPayload + stream::COUNTER_SIZE + 16;
}

bool CipherStream::openBlock()
{
    // Open and payload are reset before anything can fail, so after a failure a pull finds no
    // payload and a push knows to open again.
    d_open = false;
    if (d_current.data() == nullptr) d_current = GUniqueBuf(0, 0, blockCapacity());
    d_current.reserve(0, static_cast<ptrdiff_t>(blockCapacity()));
    // Not always 0: in the first block the prefix comes before the header.
    d_blockStart = d_current.size();
    d_payload = 0;
    uint8_t header[stream::GCM_HEADER] = {};
    putU16(header, stream::BLOCK_MARKER);
    const size_t hs = stream::headerSize(static_cast<uint32_t>(d_type));
    if (d_type != StreamType::Raw) {
        // A fresh random IV, straight into the block header.
        const size_t ivLength = d_aes->context().ivLength();
        // The 4 bytes ahead of the IV hold the marker and the length.
        if (!CHECKF(ivLength != 0 && ivLength + 4 <= hs, ivLength)) return false;
        if (!nextIv(header + 4, ivLength)) return false;
        if (!CHECKF(d_aes->initIV(GBufView(header + 4, ivLength)))) return false;
    }
    d_current.append(header, hs);
    d_payloadStart = d_current.size();
    d_open = true;
    return true;
}

// Hands out each pool byte once, so no IV is taken from the same bytes twice. A remainder too
// short is dropped: with 5 bytes left and 12 wanted, the pool is refilled.
bool CipherStream::nextIv(uint8_t* out, size_t n)
{
    if (!CHECKF(n <= IV_POOL, n)) return false;
    if (IV_POOL - d_ivPoolUsed < n) {
        if (!randomFill(d_ivPool, IV_POOL)) return false;
        d_ivPoolUsed = 0;
    }
    std::memcpy(out, d_ivPool + d_ivPoolUsed, n);
    d_ivPoolUsed += n;
    return true;
}

// Queues raw bytes ahead of the stream prefix. Their plaintext count of 0 keeps them out of the
// block statistics on pull.
bool CipherStream::pushHeader(GConstBuf bytes)
{
    if (!CHECKF(d_type != StreamType::None)) return false;
    if (!CHECKF(d_finished.empty())) return false;
    if (bytes.empty()) return true;
    d_finishedBytes = bytes.size();
    d_finished.push_back(Element{bytes.toUnique(), 0});
    return true;
}

bool CipherStream::pushPlainText(GBufView bytes)
{
    if (!CHECKF(d_type != StreamType::None)) return false;
    d_plainPushed += bytes.size();
    size_t offset = 0;
    while (offset < bytes.size()) {
        // A block that could not be opened after the previous one was
        // finished is opened now.
        if (!d_open && !CHECKF(openBlock())) return false;
        // If the maximum were 1000 with 900 already in the block, pushing 250 bytes would take
        // 100, finish the block and put 150 into the next.
        const size_t n = std::min(bytes.size() - offset, d_maxPayload - d_payload);
        const GBufView chunk(bytes.data() + offset, n);
        if (d_type == StreamType::Raw)
            d_current.append(chunk.data(), n);
        else if (!CHECKF(d_aes->update(chunk, d_current)))
            return false;
        d_payload += n;
        offset += n;
        if (d_payload == d_maxPayload) {
            GUniqueBuf block = finishBlock();
            if (!CHECKF(!block.empty())) return false;
            d_finishedBytes += block.size();
            // Finishing has already reset the payload count, so the full size is recorded instead.
            d_finished.push_back(Element{std::move(block), d_maxPayload});
        }
    }
    return true;
}

GUniqueBuf CipherStream::finishBlock()
{
    if (!CHECKF(d_payload != 0 && d_open)) return GUniqueBuf();
    uint8_t counter[stream::COUNTER_SIZE];
    // The counter trails the payload inside the block and advances only once the block is
    // complete.
    putU32(counter, d_counter + 1);
    GUniqueBuf tag;
    switch (d_type) {
    case StreamType::Raw: d_current.append(counter, sizeof(counter)); break;
    case StreamType::GCM_128:
        if (!CHECKF(d_aes->finishTag(GBufView(counter, sizeof(counter)), d_current, tag))) return GUniqueBuf();
        break;
    case StreamType::CBC_128:
        if (!CHECKF(d_aes->finish(GBufView(counter, sizeof(counter)), d_current))) return GUniqueBuf();
        break;
    default: return GUniqueBuf();
    }
    ++d_counter;
    // Counts everything after the header: 10 Raw payload bytes plus the 4 byte counter give 14.
    const size_t length = d_current.size() - d_payloadStart;
    putU16(d_current.data() + d_blockStart + 2, static_cast<uint16_t>(length));
    // The tag exists only after the counter has gone through the cipher, so it is patched in
    // behind marker, length and the 12 byte IV.
    if (d_type == StreamType::GCM_128) std::memcpy(d_current.data() + d_blockStart + 4 + 12, tag.data(), tag.size());
    GUniqueBuf result = std::move(d_current);
    d_current = GUniqueBuf();
    d_open = false;
    // The finished block goes out even when the next one cannot be opened;
    // the next push tries again.
    CHECKF(openBlock());
    return result;
}

// An empty result means that nothing is waiting or that finishing the block failed; the plaintext
// count is 0 in both cases.
GUniqueBuf CipherStream::pullCipherText(size_t* plaintext)
{
    if (plaintext) *plaintext = 0;
    if (!d_finished.empty()) {
        Element e = std::move(d_finished.front());
        d_finished.pop_front();
        d_finishedBytes -= e.bytes.size();
        if (e.plaintext) {
            ++d_fullBlocks;
            d_plainPulled += e.plaintext;
        }
        d_cipherPulled += e.bytes.size();
        if (plaintext) *plaintext = e.plaintext;
        return std::move(e.bytes);
    }
    if (d_payload == 0) return GUniqueBuf();
    // Saved first, because finishing opens the next block and clears the count.
    const size_t payload = d_payload;
    GUniqueBuf block = finishBlock();
    if (block.empty()) return block;
    ++d_partialBlocks;
    d_plainPulled += payload;
    d_cipherPulled += block.size();
    if (plaintext) *plaintext = payload;
    return block;
}

} // namespace NS_CRYPT
