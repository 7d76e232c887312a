/*
 * Received bytes collect in d_cipher until d_needed of them have arrived; then process() strips
 * the initial header once and works through each block that is complete. Checked payload moves to
 * d_plain, from which read() serves the owner without regard to block boundaries. d_needed links
 * the two halves: process() sets it to the exact shortfall whenever it stops early, and
 * pushCipherText() counts it down. A malformed or mismatching block sets d_broken, after which no
 * further input is accepted.
 */
#include "crypt_decipherstream.h"

#include <cstring>

#include "core_assert.h"
#include "core_bytecodec.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

void cleanseKey(GConstBuf& key);

// A key of the wrong length or a failed key setup turns the type back to None, so the owner must
// test empty() after construction. Raw makes no AES context and leaves the key's length unchecked.
DecipherStream::DecipherStream(StreamType type, GConstBuf key) : d_type(type), d_key(std::move(key))
{
    initialise();
    d_headerSize = stream::headerSize(static_cast<uint32_t>(type));
    switch (type) {
    case StreamType::Raw: break;
    case StreamType::GCM_128: d_aes.emplace(AESContext::GCM); break;
    case StreamType::CBC_128: d_aes.emplace(AESContext::CBC); break;
    default:
        CHECKF(false, static_cast<uint32_t>(type));
        d_type = StreamType::None;
        return;
    }
    // The key schedule is made once; each block sets only its IV (and tag).
    if (d_aes && (!CHECKF(d_key.size() == d_aes->context().keyLength(), d_key.size()) ||
                  !CHECKF(d_aes->setKey(AESWrapper::Decrypt, d_key)))) {
        d_type = StreamType::None;
        d_aes.reset();
    }
}

DecipherStream::~DecipherStream()
{
    cleanseKey(d_key);
}

// Returns false so that callers can write "return fail()". Payload queued from earlier blocks
// stays in d_plain and can still be read.
bool DecipherStream::fail()
{
    d_broken = true;
    return false;
}

bool DecipherStream::pushCipherText(GConstBuf&& bytes)
{
    if (d_broken) return false;
    // Taken before the move, which may leave bytes empty.
    const size_t n = bytes.size();
    d_cipher.push(std::move(bytes));
    d_cipherPushed += n;
    // Skips parsing while the block is still short: with 132 bytes needed, a push of 100 leaves 32
    // and returns.
    if (n < d_needed) {
        d_needed -= n;
        return true;
    }
    return process();
}

bool DecipherStream::process()
{
    if (!CHECKF(d_type != StreamType::None)) return false;
    if (d_broken) return false;
    if (d_initialPending) {
        if (d_cipher.size() < stream::INITIAL_SIZE) {
            d_needed = stream::INITIAL_SIZE - d_cipher.size();
            return true;
        }
        uint8_t initial[stream::INITIAL_SIZE];
        d_cipher.read(initial, sizeof(initial));
        NS_CORE::ByteReader in(initial, sizeof(initial));
        uint32_t magic = 0;
        uint8_t size = 0, type = 0, headerSize = 0;
        const bool read = in.u32(magic) && in.u8(size) && in.u8(type) && in.u8(headerSize);
        if (!read || magic != stream::INITIAL_MAGIC || size != stream::INITIAL_SIZE || headerSize != d_headerSize) {
            LOGF(NS_CORE::WARN, "invalid initial (%s)",
                 NS_CORE::VarArgs::format("%x:%d:%d:%d", magic, static_cast<int>(size), static_cast<int>(type),
                                          static_cast<int>(headerSize)));
            return fail();
        }
        d_initialPending = false;
    }
    while (d_cipher.size() >= 4) {
        uint8_t prefix[4];
        // Only peeked, so an incomplete block keeps its prefix in the queue and is examined again
        // on the next call.
        d_cipher.peek(prefix, sizeof(prefix));
        NS_CORE::ByteReader in(prefix, sizeof(prefix));
        uint16_t marker = 0, length = 0;
        const bool read = in.u16(marker) && in.u16(length);
        if (!CHECKF(read && marker == stream::BLOCK_MARKER && length != 0, "%04x:%d", static_cast<unsigned>(marker),
                    static_cast<int>(length)))
            return fail();
        // For GCM_128 with length 104 the whole block takes 32 + 104 = 136 bytes; with 50 queued,
        // d_needed becomes 86.
        if (d_cipher.size() < d_headerSize + length) {
            d_needed = d_headerSize + length - d_cipher.size();
            return true;
        }
        GConstBuf plain;
        if (d_type == StreamType::Raw) {
            d_cipher.drop(stream::RAW_HEADER);
            plain = d_cipher.pop(length);
            if (!CHECKF(length > stream::COUNTER_SIZE, static_cast<int>(length))) return fail();
        } else {
            // Sized for the largest header; CBC_128 fills just the first 20 bytes.
            uint8_t header[stream::GCM_HEADER];
            d_cipher.read(header, d_headerSize);
            GConstBuf body = d_cipher.pop(length);
            const size_t ivLength = d_aes->context().ivLength();
            NS_CORE::ByteReader in(header, d_headerSize);
            const uint8_t* iv = nullptr;
            if (!CHECKF(in.skip(4) && in.view(iv, ivLength), ivLength)) return fail();
            if (d_type == StreamType::GCM_128) {
                const uint8_t* tag = nullptr;
                // The tag follows the IV and must be set before finish(), since GCM compares it in
                // its final step.
                if (!CHECKF(
                        in.view(tag, AESWrapper::GCM_TAG_LENGTH) &&
                            d_aes->initGCMDecryptIV(GBufView(iv, ivLength), GBufView(tag, AESWrapper::GCM_TAG_LENGTH)),
                        "GCM_128 - failed initGCMDecrypt"))
                    return fail();
            } else if (!CHECKF(d_aes->initIV(GBufView(iv, ivLength)))) {
                return fail();
            }
            // Decrypted into a scratch buffer: nothing of the block reaches
            // the reader before its tag and counter have been checked.
            GUniqueBuf scratch(0, 0, body.size() + 32);
            if (!d_aes->finish(body, scratch)) return fail();
            // Tested on the decrypted size because CBC padding is gone by now: 10 payload bytes
            // plus the counter make 14, sent as 16.
            if (!CHECKF(scratch.size() > stream::COUNTER_SIZE, scratch.size())) return fail();
            plain = std::move(scratch);
        }
        NS_CORE::ByteReader tail(plain.data(), plain.size());
        uint32_t counter = 0;
        if (!CHECKF(tail.skip(plain.size() - stream::COUNTER_SIZE) && tail.u32(counter))) return fail();
        // Counting starts at 1 for the first block, so a dropped, repeated or reordered block
        // breaks the stream.
        d_expected += 1;
        if (counter != d_expected) {
            LOGF(NS_CORE::WARN, " - block counter mismatch for %s: %d != %d", name(), counter, d_expected);
            return fail();
        }
        plain.truncated(plain.size() - stream::COUNTER_SIZE);
        d_plainProduced += plain.size();
        d_plain.push(std::move(plain));
    }
    // Fewer than 4 bytes remain here, so d_needed is 1 to 4 and never 0.
    d_needed = 4 - d_cipher.size();
    return true;
}

bool DecipherStream::read(GUniqueBuf& buffer)
{
    if (buffer.empty()) return true;
    if (!CHECKF(d_plain.read(buffer.data(), buffer.size()))) return false;
    d_plainRead += buffer.size();
    return true;
}

} // namespace NS_CRYPT
