#pragma once
// The server's RSA key file: a private key in unencrypted PEM (PKCS#8,
// "PRIVATE KEY"), mode 0600, read by the tool and by openssl alike.

#include <string>

#include "crypt_rsawrapper.h"

namespace NS_VMSPEER {

// Smallest and default key sizes of keygen.
inline constexpr int MIN_KEY_BITS = 1024;
inline constexpr int DEFAULT_KEY_BITS = 2048;
inline constexpr int MAX_KEY_BITS = 16384;

// Makes a new key pair of the given size (public exponent 65537) and writes
// its private key to path, created with mode 0600. An existing file is
// refused unless force; with force it is replaced atomically. Returns the
// key in key; false with a reason in error.
bool generateKeyFile(const std::string& path, int bits, bool force, NS_CRYPT::RSAWrapper& key, std::string& error);

// Reads the private key of a key file; false with a reason in error.
bool loadKeyFile(const std::string& path, NS_CRYPT::RSAWrapper& key, std::string& error);

} // namespace NS_VMSPEER
