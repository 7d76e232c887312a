#pragma once
// The parts of the link test support that need no test framework, so that the
// link benchmark can use them as well: a listener on loopback, the keys of
// both link ends, and bytes as text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core_gbufview.h"
#include "core_guniquebuf.h"
#include "crypt_rsawrapper.h"
#include "plat_socket.h"
#include "plat_wait.h"

namespace linktest {

// 127.0.0.1 and port (0: any).
inline sockaddr_in loopbackAddress(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening TCP socket on 127.0.0.1 with a port the system chose,
// non-blocking when asked.
inline NS_PLAT::SOCKET listenOnLoopback(bool nonBlocking, uint16_t& port)
{
    const NS_PLAT::SOCKET fd = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
    if (nonBlocking) NS_PLAT::setSocketNonBlocking(fd, true);
    sockaddr_in a = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 5);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Waits up to ms for s to turn readable: data, a closed or reset connection,
// or a connection waiting on a listener.
inline bool waitReadable(NS_PLAT::SOCKET s, int ms)
{
    NS_PLAT::FdSet read;
    read.add(s);
    timeval t{ms / 1000, (ms % 1000) * 1000};
    return NS_PLAT::select(&read, nullptr, nullptr, &t) > 0;
}

// Appends what has arrived on s to in without waiting; false once the other
// side closed or the connection failed.
inline bool readAvailable(NS_PLAT::SOCKET s, std::string& in)
{
    char buf[65536];
    while (waitReadable(s, 0)) {
        const ssize_t n = NS_PLAT::recvSocket(s, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Closes s unless it is already closed, and marks it closed.
inline void closeSocket(NS_PLAT::SOCKET& s)
{
    if (s != INVALID_SOCKET) NS_PLAT::closesocket(s);
    s = INVALID_SOCKET;
}

inline NS_CRYPT::RSAWrapper generatedKey()
{
    NS_CRYPT::RSAWrapper k;
    k.generateKeys();
    return k;
}

// The keys of both ends, made once per process.
inline const NS_CRYPT::RSAWrapper& serverKey()
{
    static const NS_CRYPT::RSAWrapper k = generatedKey();
    return k;
}
inline const NS_CRYPT::RSAWrapper& clientKey()
{
    static const NS_CRYPT::RSAWrapper k = generatedKey();
    return k;
}

// Bytes as lower-case hex pairs separated by spaces ("05 50 00").
inline std::string hex(const void* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    const auto* b = static_cast<const uint8_t*>(p);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}
inline std::string hex(const std::string& s)
{
    return hex(s.data(), s.size());
}
inline std::string hex(GBufView v)
{
    return hex(v.data(), v.size());
}

inline std::string bytesOf(const GUniqueBuf& b)
{
    return std::string(b.view().toStringView());
}

} // namespace linktest
