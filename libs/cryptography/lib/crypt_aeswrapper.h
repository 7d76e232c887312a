#pragma once
// AES encryption and decryption over one AES context: None -> init ->
// Encrypt or Decrypt -> updates -> final -> None. Output is written straight
// into the caller's growing buffer.

#include <cstdint>
#include <string>

#include "core_gbufview.h"
#include "core_guniquebuf.h"
#include "crypt_aescontext.h"

namespace NS_CRYPT {

class AESWrapper {
public:
    enum Direction : uint32_t { None = 0, Encrypt = 1, Decrypt = 2 };
    enum OutputMode : uint32_t { Truncate = 0, Append = 1 };

    // Largest input of one call.
    static constexpr size_t MAX_PROCESS_INPUT = 104857600;
    static constexpr size_t GCM_TAG_LENGTH = 16;

    explicit AESWrapper(AESContext::Mode mode);

    [[nodiscard]] bool init(Direction direction, GBufView key, GBufView iv);
    [[nodiscard]] bool initGCMDecrypt(GBufView key, GBufView iv, GBufView tag);

    // Keyed once: setKey computes the key schedule (and GCM's hash key) for
    // one direction; each block then starts with initIV (or
    // initGCMDecryptIV), which sets only the IV. The bytes are those of init
    // with the same key and IV. init drops a key set this way.
    [[nodiscard]] bool setKey(Direction direction, GBufView key);
    [[nodiscard]] bool initIV(GBufView iv);
    [[nodiscard]] bool initGCMDecryptIV(GBufView iv, GBufView tag);
    uint32_t keyedDirection() const { return d_keyed; }

    bool process(GBufView input, GUniqueBuf& output, bool final);
    // process without final.
    bool update(GBufView input, GUniqueBuf& output) { return process(input, output, false); }
    // process with final; refused for GCM encryption, whose tag would be lost.
    bool finish(GBufView input, GUniqueBuf& output);
    // process with final for GCM encryption; tag becomes the 16-byte GCM tag.
    bool finishTag(GBufView input, GUniqueBuf& output, GUniqueBuf& tag);

    const AESContext& context() const { return d_context; }
    uint32_t direction() const { return d_direction; }
    uint32_t outputMode() const { return d_outputMode; }

    static std::string directionText(uint32_t direction);
    static std::string outputModeText(uint32_t mode);
    // "<context name> (<direction>,<output mode>)".
    std::string toString() const;

private:
    bool checkKeying(Direction direction, GBufView key) const;
    bool initImpl(Direction direction, GBufView key, GBufView iv);
    bool startKeyedBlock(GBufView iv);
    bool setGCMTag(GBufView tag);

    AESContext d_context;
    uint32_t d_direction = None;
    uint32_t d_outputMode = Truncate;
    uint32_t d_keyed = None;
};

} // namespace NS_CRYPT
