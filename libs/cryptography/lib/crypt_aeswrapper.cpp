#include "crypt_aeswrapper.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

AESWrapper::AESWrapper(AESContext::Mode mode) : d_context(mode) {}

std::string AESWrapper::directionText(uint32_t direction)
{
    switch (direction) {
    case None: return "None";
    case Encrypt: return "Encrypt";
    case Decrypt: return "Decrypt";
    }
    CHECKF(false, direction);
    return std::string();
}

std::string AESWrapper::outputModeText(uint32_t mode)
{
    switch (mode) {
    case Truncate: return "Truncate";
    case Append: return "Append";
    }
    CHECKF(false, mode);
    return std::string();
}

std::string AESWrapper::toString() const
{
    const std::string name = d_context.name();
    const std::string direction = directionText(d_direction);
    const std::string mode = outputModeText(d_outputMode);
    if (name.empty() || direction.empty() || mode.empty()) return std::string();
    return NS_CORE::VarArgs::format("%s (%s,%s)", name, direction, mode);
}

// GCM decryption is refused here because this signature has no tag for the final step to verify;
// initGCMDecrypt takes one.
bool AESWrapper::init(Direction direction, GBufView key, GBufView iv)
{
    if (direction == Decrypt && d_context.mode() == AESContext::GCM) {
        CHECKF(false, "AES:GCM Decrypt requires tag");
        return false;
    }
    return initImpl(direction, key, iv);
}

// The checks that keying with init and with setKey share: a context, an idle
// wrapper, a direction and a key of the cipher's length.
bool AESWrapper::checkKeying(Direction direction, GBufView key) const
{
    if (!CHECKF(d_context.ctx() != nullptr)) return false;
    if (!CHECKF(d_direction == None && (direction == Encrypt || direction == Decrypt),
                static_cast<unsigned>(direction)))
        return false;
    return CHECKF(key.size() == d_context.keyLength(), key.size());
}

bool AESWrapper::initImpl(Direction direction, GBufView key, GBufView iv)
{
    if (!checkKeying(direction, key)) return false;
    if (!CHECKF(iv.size() == d_context.ivLength(), iv.size())) return false;
    EVP_CIPHER_CTX* ctx = d_context.ctx();
    const unsigned char* ivp = d_context.ivLength() ? iv.data() : nullptr;
    const int rc = direction == Encrypt ? EVP_EncryptInit_ex(ctx, d_context.cipher(), nullptr, key.data(), ivp)
                                        : EVP_DecryptInit_ex(ctx, d_context.cipher(), nullptr, key.data(), ivp);
    d_keyed = None;
    if (!CHECKF(rc == 1, lastError())) return false;
    d_direction = direction;
    d_outputMode = Append;
    return true;
}

bool AESWrapper::setKey(Direction direction, GBufView key)
{
    if (!checkKeying(direction, key)) return false;
    EVP_CIPHER_CTX* ctx = d_context.ctx();
    // Cleared before OpenSSL is called, so a failed setKey leaves no direction that initIV would
    // accept.
    d_keyed = None;
    const int rc = direction == Encrypt ? EVP_EncryptInit_ex(ctx, d_context.cipher(), nullptr, key.data(), nullptr)
                                        : EVP_DecryptInit_ex(ctx, d_context.cipher(), nullptr, key.data(), nullptr);
    if (!CHECKF(rc == 1, lastError())) return false;
    // Only d_keyed changes. d_direction stays None, so process refuses data until an IV has been
    // set.
    d_keyed = direction;
    return true;
}

bool AESWrapper::initIV(GBufView iv)
{
    // Needs an earlier successful setKey and no message in progress; a new IV in the middle of a
    // message would break its stream.
    if (!CHECKF(d_keyed != None && d_direction == None, static_cast<unsigned>(d_keyed))) return false;
    if (d_keyed == Decrypt && d_context.mode() == AESContext::GCM) {
        CHECKF(false, "AES:GCM Decrypt requires tag");
        return false;
    }
    return startKeyedBlock(iv);
}

bool AESWrapper::initGCMDecryptIV(GBufView iv, GBufView tag)
{
    // Mode, key direction, tag size and idle state are all checked before the context is touched,
    // so a refused call leaves the key usable for the next one.
    if (!CHECKF(d_context.mode() == AESContext::GCM && d_keyed == Decrypt, d_context.name())) return false;
    if (!CHECKF(tag.size() == GCM_TAG_LENGTH, tag.size())) return false;
    if (!CHECKF(d_direction == None, static_cast<unsigned>(d_direction))) return false;
    return startKeyedBlock(iv) && setGCMTag(tag);
}

// Starts a block of the direction setKey keyed, with only the IV set.
bool AESWrapper::startKeyedBlock(GBufView iv)
{
    EVP_CIPHER_CTX* ctx = d_context.ctx();
    if (!CHECKF(ctx != nullptr)) return false;
    if (!CHECKF(iv.size() == d_context.ivLength(), iv.size())) return false;
    const unsigned char* ivp = d_context.ivLength() ? iv.data() : nullptr;
    // Neither cipher nor key: the context keeps its key schedule.
    const int rc = d_keyed == Encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, ivp)
                                      : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, ivp);
    if (!CHECKF(rc == 1, lastError())) return false;
    // The direction comes from setKey, so a message cannot start in the direction the key schedule
    // was not made for.
    d_direction = d_keyed;
    d_outputMode = Append;
    return true;
}

bool AESWrapper::setGCMTag(GBufView tag)
{
    // The cast is needed because the ctrl call takes a non-const pointer for every command; for
    // this command OpenSSL only reads the 16 bytes.
    return CHECKF(EVP_CIPHER_CTX_ctrl(d_context.ctx(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_LENGTH),
                                      const_cast<uint8_t*>(tag.data())) == 1,
                  lastError());
}

bool AESWrapper::initGCMDecrypt(GBufView key, GBufView iv, GBufView tag)
{
    if (!CHECKF(d_context.mode() == AESContext::GCM, d_context.name())) return false;
    // The tag is checked before the context is set up, so that a wrong tag
    // leaves the wrapper ready for another init.
    if (!CHECKF(tag.size() == GCM_TAG_LENGTH, tag.size())) return false;
    if (!initImpl(Decrypt, key, iv)) return false;
    return setGCMTag(tag);
}

bool AESWrapper::process(GBufView input, GUniqueBuf& output, bool final)
{
    if (!CHECKF(d_direction == Encrypt || d_direction == Decrypt, static_cast<unsigned>(d_direction))) return false;
    EVP_CIPHER_CTX* ctx = d_context.ctx();
    if (!CHECKF(ctx != nullptr)) return false;
    if (!CHECKF(input.size() <= MAX_PROCESS_INPUT, input.size())) return false;

    const size_t start = d_outputMode == Append ? output.size() : 0;
    const size_t room = (input.size() / 16 + 1 + (final ? 1 : 0)) * 16;
    if (output.size() < start + room) output.adjust(0, static_cast<ptrdiff_t>(start + room - output.size()));

    size_t written = 0;
    if (!input.empty()) {
        int outl = 0;
        const int rc =
            d_direction == Encrypt
                ? EVP_EncryptUpdate(ctx, output.data() + start, &outl, input.data(), static_cast<int>(input.size()))
                : EVP_DecryptUpdate(ctx, output.data() + start, &outl, input.data(), static_cast<int>(input.size()));
        if (!CHECKF(rc == 1, lastError())) {
            output.adjust(0, -static_cast<ptrdiff_t>(output.size() - start));
            return false;
        }
        written = static_cast<size_t>(outl);
    }
    if (final) {
        int outl = 0;
        if (d_direction == Encrypt) {
            if (!CHECKF(EVP_EncryptFinal_ex(ctx, output.data() + start + written, &outl) == 1, lastError())) {
                output.adjust(0, -static_cast<ptrdiff_t>(output.size() - start));
                return false;
            }
        } else if (EVP_DecryptFinal_ex(ctx, output.data() + start + written, &outl) != 1) {
            ERR_clear_error();
            LOGF(NS_CORE::WARN, "failed decrypt final (%s)", toString());
            d_direction = None;
            output.adjust(0, -static_cast<ptrdiff_t>(output.size() - start));
            return false;
        }
        written += static_cast<size_t>(outl);
        d_direction = None;
    }
    output.adjust(0, -static_cast<ptrdiff_t>(output.size() - (start + written)));
    return true;
}

bool AESWrapper::finish(GBufView input, GUniqueBuf& output)
{
    if (d_direction == Encrypt && d_context.mode() == AESContext::GCM) {
        CHECKF(false, "AES:GCM Encrypt returns tag");
        return false;
    }
    return process(input, output, true);
}

bool AESWrapper::finishTag(GBufView input, GUniqueBuf& output, GUniqueBuf& tag)
{
    if (!CHECKF(d_direction == Encrypt && d_context.mode() == AESContext::GCM, d_context.name())) return false;
    if (!process(input, output, true)) return false;
    if (tag.size() != GCM_TAG_LENGTH) {
        tag.reset();
        tag = GUniqueBuf(GCM_TAG_LENGTH, 0, 0);
    }
    return CHECKF(
        EVP_CIPHER_CTX_ctrl(d_context.ctx(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_LENGTH), tag.data()) == 1,
        lastError());
}

} // namespace NS_CRYPT
