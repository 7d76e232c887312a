#pragma once
// Block framing of one direction of an encrypted link. CipherStream cuts
// plaintext into blocks of at most 4096 payload bytes, appends the block
// counter, encrypts each block under a fresh random IV (or leaves it plain for
// Raw) and queues finished blocks; the first block leaves behind a 32-byte
// initial header that names the stream type.
//
// Wire format, integers little-endian:
//   initial header: u32 magic 0x77779999, u8 32, u8 type, u8 block header size, 25 zero bytes
//   Raw block:      u16 0xBBBB, u16 length, payload, u32 counter              (length = payload + 4)
//   GCM_128 block:  u16 0xBBBB, u16 length, u8[12] IV, u8[16] tag, AES-128-GCM(payload, u32 counter)
//   CBC_128 block:  u16 0xBBBB, u16 length, u8[16] IV, AES-128-CBC/PKCS#7(payload, u32 counter)

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "core_gbufview.h"
#include "core_gconstbuf.h"
#include "core_guniquebuf.h"
#include "crypt_aeswrapper.h"

namespace NS_CRYPT {

enum class StreamType : uint32_t { None = 0, Raw = 1, GCM_128 = 2, CBC_128 = 3 };

// "None", "Raw", "GCM_128", "CBC_128"; another value is reported and reads "?".
std::string streamTypeName(uint32_t type);

namespace stream {
inline constexpr uint32_t INITIAL_MAGIC = 0x77779999;
inline constexpr size_t INITIAL_SIZE = 32;
inline constexpr uint16_t BLOCK_MARKER = 0xBBBB;
inline constexpr size_t MAX_PAYLOAD = 4096;
inline constexpr size_t COUNTER_SIZE = 4;
inline constexpr size_t RAW_HEADER = 4;
inline constexpr size_t GCM_HEADER = 32;
inline constexpr size_t CBC_HEADER = 20;
inline constexpr size_t KEY_LENGTH = 16;
// Block header size of a type; 0 for None and unknown types.
size_t headerSize(uint32_t type);
} // namespace stream

class CipherStream {
public:
    CipherStream() = default; // None
    CipherStream(StreamType type, GConstBuf key);
    ~CipherStream();
    CipherStream(CipherStream&&) = default;
    CipherStream& operator=(CipherStream&&) = default;

    StreamType type() const { return d_type; }
    // A stream whose construction failed (type None).
    bool empty() const { return d_type == StreamType::None; }
    std::string name() const { return streamTypeName(static_cast<uint32_t>(d_type)); }

    // Queues bytes that must go out before the stream (unsent handshake
    // messages); only while no finished block is queued.
    bool pushHeader(GConstBuf bytes);
    bool pushPlainText(GBufView bytes);
    // The oldest finished element; with none queued the open block is
    // finished now if it holds payload; otherwise empty. plaintext receives
    // the number of plaintext bytes the element carries.
    GUniqueBuf pullCipherText(size_t* plaintext = nullptr);
    // A finished element is queued or the open block holds payload.
    bool hasCipherText() const { return !d_finished.empty() || d_payload != 0; }

    size_t queuedBytes() const { return d_finishedBytes; }
    uint32_t counter() const { return d_counter; }
    uint64_t fullBlocksPulled() const { return d_fullBlocks; }
    uint64_t partialBlocksPulled() const { return d_partialBlocks; }
    uint64_t plainPushed() const { return d_plainPushed; }
    uint64_t plainPulled() const { return d_plainPulled; }
    uint64_t cipherPulled() const { return d_cipherPulled; }

private:
    bool openBlock();
    bool nextIv(uint8_t* out, size_t n);
    GUniqueBuf finishBlock();
    size_t blockCapacity() const;

    struct Element {
        GUniqueBuf bytes;
        size_t plaintext;
    };

    StreamType d_type = StreamType::None;
    GConstBuf d_key;
    std::optional<AESWrapper> d_aes;
    size_t d_maxPayload = stream::MAX_PAYLOAD;
    std::deque<Element> d_finished;
    size_t d_finishedBytes = 0;
    GUniqueBuf d_current;
    size_t d_blockStart = 0;
    size_t d_payloadStart = 0;
    size_t d_payload = 0;
    bool d_open = false;
    // Random bytes drawn ahead for the IVs of the next blocks: one draw from
    // the generator serves many blocks (IVs are sent in the clear, so bytes
    // held here are no secret).
    static constexpr size_t IV_POOL = 768;
    uint8_t d_ivPool[IV_POOL] = {};
    size_t d_ivPoolUsed = IV_POOL;
    uint32_t d_counter = 0;
    uint64_t d_fullBlocks = 0;
    uint64_t d_partialBlocks = 0;
    uint64_t d_plainPushed = 0;
    uint64_t d_plainPulled = 0;
    uint64_t d_cipherPulled = 0;
};

} // namespace NS_CRYPT
