#pragma once
// AES context: an OpenSSL cipher context for one AES variant (key length and
// mode), with the key and IV lengths of that variant.

#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "core_guniquebuf.h"

namespace NS_CRYPT {

class AESContext {
public:
    enum Length : uint32_t { L128 = 0, L256 = 1 };
    enum Mode : uint32_t { CBC = 0, ECB = 1, CFB = 2, CTR = 3, GCM = 4 };

    // 128-bit key, padding on. Throws std::exception when OpenSSL has no
    // cipher or context for the mode (after a check report that lets it go on).
    explicit AESContext(Mode mode);
    ~AESContext();
    AESContext(AESContext&& other) noexcept;
    AESContext& operator=(AESContext&& other) noexcept;
    AESContext(const AESContext&) = delete;
    AESContext& operator=(const AESContext&) = delete;

    // IV-length random bytes; empty for a mode without IV.
    GUniqueBuf iv() const;
    // "AES:128:GCM:PAD".
    std::string name() const;

    static std::string lengthText(uint32_t length);
    static std::string modeText(uint32_t mode);

    EVP_CIPHER_CTX* ctx() const { return d_ctx; }
    const EVP_CIPHER* cipher() const { return d_cipher; }
    uint32_t length() const { return d_length; }
    uint32_t mode() const { return d_mode; }
    uint32_t padding() const { return d_padding; }
    uint32_t keyLength() const { return d_keyLength; }
    uint32_t ivLength() const { return d_ivLength; }

private:
    EVP_CIPHER_CTX* d_ctx = nullptr;
    const EVP_CIPHER* d_cipher = nullptr;
    uint32_t d_length = L128;
    uint32_t d_mode;
    uint32_t d_padding = 1;
    uint32_t d_keyLength = 16;
    uint32_t d_ivLength = 0;
};

} // namespace NS_CRYPT
