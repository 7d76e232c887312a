/*
 * Fetches the password from the environment or a file into the caller's string and provides the
 * erasing that goes with it; the caller owns the result and wipes it.
 */
#include "vmspeer_password.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/crypto.h>

namespace NS_VMSPEER {

bool passwordFromEnv(const std::string& variable, std::string& out, std::string& error)
{
    const char* value = variable.empty() ? nullptr : std::getenv(variable.c_str());
    if (!value) {
        error = "environment variable '" + variable + "' is not set";
        return false;
    }
    out = value;
    return true;
}

bool passwordFromFile(const std::string& path, std::string& out, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read password file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        wipe(text);
        error = "cannot read password file '" + path + "'";
        return false;
    }
    const size_t end = text.find('\n');
    size_t length = end == std::string::npos ? text.size() : end;
    // Only a '\r' directly before the found '\n' goes: "abc\r\n" gives "abc", while "abc\r"
    // without a newline keeps its '\r'.
    if (end != std::string::npos && length > 0 && text[length - 1] == '\r') --length;
    out.assign(text, 0, length);
    wipe(text);
    return true;
}

void wipe(std::string& secret)
{
    // OPENSSL_cleanse is not optimised away as a plain memset might be; it must run before
    // clear(), which sets the size to 0.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace NS_VMSPEER
