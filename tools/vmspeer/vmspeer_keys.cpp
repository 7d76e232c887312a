#include "vmspeer_keys.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypt_initialise.h"
#include "plat_file.h"
#include "plat_process.h"

namespace NS_VMSPEER {

namespace {

std::string opensslError()
{
    // ERR_get_error takes the oldest entry off the thread's queue; clearing the rest keeps
    // leftovers out of the next failure's message.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// The PEM text of a new private key, empty on failure.
std::string generatePem(int bits, std::string& error)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                    EVP_PKEY_generate(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok || !key) {
        if (key) EVP_PKEY_free(key);
        error = "cannot generate a " + std::to_string(bits) + "-bit RSA key: " + opensslError();
        return std::string();
    }
    std::string pem;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        // data points into the BIO's own buffer: the text must be copied out and the buffer erased
        // before BIO_free releases it.
        const long n = BIO_get_mem_data(bio, &data);
        if (n > 0 && data) pem.assign(data, static_cast<size_t>(n));
        OPENSSL_cleanse(data, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        error = "cannot write the key as PEM: " + opensslError();
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

bool writeAll(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        const int64_t n = NS_PLAT::writeFile(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Creates path (or, with replace, a temporary file renamed over it) with mode
// 0600 and writes text into it.
bool writePrivateFile(const std::string& path, const std::string& text, bool replace, std::string& error)
{
    const std::string target = replace ? path + ".tmp." + std::to_string(NS_PLAT::processId()) : path;
    // O_EXCL: a file, folder or link already there is never followed or reused.
    const int fd = NS_PLAT::openFile(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        error = "cannot create '" + target + "': " + std::strerror(errno);
        return false;
    }
    // The mode is set explicitly: the process umask must not widen or narrow it.
    const bool ok = NS_PLAT::makePrivate(fd) == 0 && writeAll(fd, text) && NS_PLAT::flushFile(fd) == 0;
    const int saved = errno;
    if (NS_PLAT::closeFile(fd) != 0 || !ok) {
        error = "cannot write '" + target + "': " + std::strerror(ok ? errno : saved);
        NS_PLAT::removeFile(target.c_str());
        return false;
    }
    if (replace) {
        const int moved = NS_PLAT::moveFile(target.c_str(), path.c_str());
        if (moved != 0) {
            error = "cannot replace '" + path + "': " + NS_PLAT::errorText(moved);
            NS_PLAT::removeFile(target.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

bool generateKeyFile(const std::string& path, int bits, bool force, NS_CRYPT::RSAWrapper& key, std::string& error)
{
    NS_CRYPT::initialise();
    if (bits < MIN_KEY_BITS || bits > MAX_KEY_BITS) {
        error = "key size " + std::to_string(bits) + " is outside " + std::to_string(MIN_KEY_BITS) + ".." +
                std::to_string(MAX_KEY_BITS);
        return false;
    }
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())), ec);
    const bool exists = !ec && std::filesystem::exists(st);
    if (exists && !force) {
        error = "'" + path + "' exists; use --force to replace it";
        return false;
    }
    if (exists && !std::filesystem::is_regular_file(st)) {
        error = "'" + path + "' is not a regular file";
        return false;
    }
    std::string pem = generatePem(bits, error);
    if (pem.empty()) return false;
    const bool written = writePrivateFile(path, pem, exists, error);
    key.reset();
    const bool loaded = written && key.loadPrivateKeyFromBuffer(GBufView(pem), std::string());
    OPENSSL_cleanse(pem.data(), pem.size());
    if (written && !loaded) error = "the key written to '" + path + "' does not read back";
    return loaded;
}

bool loadKeyFile(const std::string& path, NS_CRYPT::RSAWrapper& key, std::string& error)
{
    NS_CRYPT::initialise();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read key file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    // An empty file leaves pem empty, which the check below treats as a file without a key.
    text << in.rdbuf();
    std::string pem = text.str();
    key.reset();
    // An encrypted key would need a passphrase: the empty one makes it fail
    // instead of prompting.
    const bool ok = !pem.empty() && key.loadPrivateKeyFromBuffer(GBufView(pem), std::string());
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!ok) {
        error = "'" + path + "' holds no unencrypted RSA private key in PEM form";
        key.reset();
        return false;
    }
    return true;
}

} // namespace NS_VMSPEER
