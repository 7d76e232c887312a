#include "crypt_initialise.h"

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "core_assert.h"

namespace NS_CRYPT {

namespace {

// Releases OpenSSL's algorithm tables and error texts at process exit. It is
// registered from inside the one-time set-up, after OpenSSL's own start-up
// has run, so it runs before OpenSSL's own exit handler, which then finds
// nothing left to do.
void exitHandler()
{
    OPENSSL_cleanup();
}

struct Setup {
    bool ok;
    Setup()
    {
        ok = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                     OPENSSL_INIT_ADD_ALL_DIGESTS,
                                 nullptr) == 1;
        std::atexit(exitHandler);
    }
};

} // namespace

void initialise()
{
    static const Setup s_setup;
    (void)s_setup;
}

std::string errorText(unsigned long code)
{
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

std::string lastError()
{
    const unsigned long code = ERR_get_error();
    if (code == 0) return std::string();
    return errorText(code);
}

GUniqueBuf randomBytes(size_t n)
{
    if (!CHECKF(n != 0)) return GUniqueBuf();
    GUniqueBuf out(n, 0, 0);
    if (!randomFill(out.data(), n)) return GUniqueBuf();
    return out;
}

namespace {
std::atomic<RandomSource> g_randomSource{nullptr};
} // namespace

void setRandomSource(RandomSource source)
{
    g_randomSource.store(source, std::memory_order_release);
}

bool randomFill(uint8_t* out, size_t n)
{
    if (!CHECKF(n != 0)) return false;
    if (const RandomSource source = g_randomSource.load(std::memory_order_acquire)) return CHECKF(source(out, n));
    return CHECKF(RAND_bytes(out, static_cast<int>(n)) == 1, lastError());
}

} // namespace NS_CRYPT
