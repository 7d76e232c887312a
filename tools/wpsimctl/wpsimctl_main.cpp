// wpsimctl: sends one command line to the WinPak simulator's control socket
// and prints its answer.
//
//   wpsimctl [--socket PATH] COMMAND [ARGUMENT...]
//
// The socket is PATH, else the one WPSIM_CONTROL names. The words are joined
// with blanks into one command line (see the simulator's README for the
// commands). Exit code 0 when the simulator answers "ok", 1 when it answers
// an error, 2 for a usage or connection failure.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    std::string path;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
        path = argv[i + 1];
        i += 2;
    } else if (const char* env = std::getenv("WPSIM_CONTROL")) {
        path = env;
    }
    if (i >= argc || path.empty()) {
        std::fprintf(stderr, "usage: wpsimctl [--socket PATH] COMMAND [ARGUMENT...]\n"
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

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "wpsimctl: socket path too long: %s\n", path.c_str());
        return 2;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "wpsimctl: cannot connect to '%s': %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "wpsimctl: cannot send: %s\n", std::strerror(errno));
            return 2;
        }
        off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reply.empty()) {
        std::fprintf(stderr, "wpsimctl: no answer from '%s'\n", path.c_str());
        return 2;
    }
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
