#pragma once
// Stream sockets for a program's local control channel: reached from this
// computer only. An address is a text of the system's own form:
//  - Linux: the path of a Unix socket. Its folder must belong to the user
//    and be closed to everyone else (mode 0700); a missing folder is created
//    so. The socket itself has mode 0600, and a socket left at the path by an
//    earlier run is replaced.
//  - Windows: "HOST:PORT", a loopback TCP port; HOST is "localhost" or an
//    address of 127.0.0.0/8. Port 0 listens on a free port of the system's
//    choice.
// The sockets are the socket layer's (plat_socket.h): not inherited, blocking
// until the caller sets otherwise; on Windows the socket service must be
// started (startSockets).

#include <string>

#include "plat_socket.h"

namespace NS_PLAT {

// True where a local address is a path in the file system (Linux).
#if defined(_WIN32)
inline constexpr bool k_localAddressIsPath = false;
#else
inline constexpr bool k_localAddressIsPath = true;
#endif

// A local address for a program's own channel named `name`: the path
// folder/name on Linux, a free loopback port ("127.0.0.1:0") on Windows.
std::string localAddressFor(const std::string& folder, const std::string& name);

// Opens a listening socket at address with the given backlog. bound
// receives the address clients connect to (the path; on Windows the port the
// system chose). INVALID_SOCKET with the reason in error (one sentence
// naming the address or folder) on failure.
SOCKET listenLocal(const std::string& address, int backlog, std::string* bound, std::string* error);

// Connects a blocking stream socket to address. INVALID_SOCKET with the
// reason in error on failure.
SOCKET connectLocal(const std::string& address, std::string* error);

} // namespace NS_PLAT
