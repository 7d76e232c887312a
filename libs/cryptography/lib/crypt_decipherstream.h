#pragma once
// Receiving side of one direction of an encrypted link: reassembles blocks
// from arbitrarily cut received bytes, decrypts and authenticates them,
// checks the block counter and queues the plaintext. Plaintext of a block
// reaches the queue only after its tag and counter have been checked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core_gconstbuf.h"
#include "core_guniquebuf.h"
#include "crypt_aeswrapper.h"
#include "crypt_cipherstream.h"
#include "utl_bytequeue.h"

namespace NS_CRYPT {

class DecipherStream {
public:
    DecipherStream() = default; // None
    DecipherStream(StreamType type, GConstBuf key);
    ~DecipherStream();
    DecipherStream(DecipherStream&&) = default;
    DecipherStream& operator=(DecipherStream&&) = default;

    StreamType type() const { return d_type; }
    // A stream whose construction failed (type None).
    bool empty() const { return d_type == StreamType::None; }
    std::string name() const { return streamTypeName(static_cast<uint32_t>(d_type)); }

    // Takes received bytes; processes them once enough have arrived. False
    // means the stream is broken, for good.
    bool pushCipherText(GConstBuf&& bytes);
    bool process();
    // Moves exactly buffer.size() bytes of plaintext into buffer.
    bool read(GUniqueBuf& buffer);
    size_t available() const { return d_plain.size(); }

    size_t needed() const { return d_needed; }
    uint32_t expected() const { return d_expected; }
    uint64_t cipherPushed() const { return d_cipherPushed; }
    uint64_t plainProduced() const { return d_plainProduced; }
    uint64_t plainRead() const { return d_plainRead; }

private:
    bool fail();

    StreamType d_type = StreamType::None;
    std::optional<AESWrapper> d_aes;
    GConstBuf d_key;
    NS_UTL::ByteQueue d_cipher;
    NS_UTL::ByteQueue d_plain;
    bool d_initialPending = true;
    size_t d_needed = stream::INITIAL_SIZE;
    size_t d_headerSize = 0;
    uint32_t d_expected = 0;
    bool d_broken = false;
    uint64_t d_cipherPushed = 0;
    uint64_t d_plainProduced = 0;
    uint64_t d_plainRead = 0;
};

} // namespace NS_CRYPT
