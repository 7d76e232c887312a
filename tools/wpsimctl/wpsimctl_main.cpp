// wpsimctl: sends one command line to the WinPak simulator's control socket
// and prints its answer.
//
//   wpsimctl [--socket ADDRESS] COMMAND [ARGUMENT...]
//
// The socket is ADDRESS, else the one WPSIM_CONTROL names: a Unix socket's
// path on Linux, a loopback "HOST:PORT" on Windows. The words are joined with
// blanks into one command line (see the simulator's README for the commands).
// Exit code 0 when the simulator answers "ok", 1 when it answers an error, 2
// for a usage or connection failure.

#include "plat_localsocket.h"
#include "plat_process.h"
#include "plat_socket.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    std::string address;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
        address = argv[i + 1];
        i += 2;
    } else if (const char* env = std::getenv("WPSIM_CONTROL")) {
        address = env;
    }
    if (i >= argc || address.empty()) {
        std::fprintf(stderr, "usage: wpsimctl [--socket ADDRESS] COMMAND [ARGUMENT...]\n"
                             "       (the socket defaults to $WPSIM_CONTROL)\n");
        return 2;
    }
    std::string line;
    for (; i < argc; ++i) {
        if (!line.empty()) line += ' ';
        line += argv[i];
    }
    if (line.find('\n') != std::string::npos) {
        std::fprintf(stderr, "wpsimctl: a command is one line\n");
        return 2;
    }
    line += '\n';

    uint16_t version = 0;
    if (NS_PLAT::startSockets(&version) != 0) {
        std::fprintf(stderr, "wpsimctl: the socket service does not start\n");
        return 2;
    }
    std::string error;
    const SOCKET s = NS_PLAT::connectLocal(address, &error);
    if (s == INVALID_SOCKET) {
        std::fprintf(stderr, "wpsimctl: cannot connect to '%s': %s\n", address.c_str(), error.c_str());
        return 2;
    }
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = NS_PLAT::sendSocket(s, line.data() + off, line.size() - off, 0);
        if (n < 0 && NS_PLAT::WSAGetLastError() == WSAEINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "wpsimctl: cannot send: %s\n",
                         NS_PLAT::socketErrorText(NS_PLAT::WSAGetLastError()).c_str());
            return 2;
        }
        off += static_cast<size_t>(n);
    }
    ::shutdown(s, NS_PLAT::SHUTDOWN_WRITE);
    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = NS_PLAT::recvSocket(s, buf, sizeof buf, 0);
        if (n < 0 && NS_PLAT::WSAGetLastError() == WSAEINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    NS_PLAT::closesocket(s);
    if (reply.empty()) {
        std::fprintf(stderr, "wpsimctl: no answer from '%s'\n", address.c_str());
        return 2;
    }
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
