#pragma once
// Test helper: the receiving end of a service-manager notification socket, a
// datagram socket bound to a path or an abstract name ("@...").

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace plattest {

class NotifySocket {
public:
    explicit NotifySocket(std::string address) : d_address(std::move(address))
    {
        d_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (d_fd < 0 || d_address.empty() || d_address.size() >= sizeof(addr.sun_path)) return;
        std::memcpy(addr.sun_path, d_address.data(), d_address.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + d_address.size());
        if (d_address[0] == '@')
            addr.sun_path[0] = '\0'; // abstract name, not terminated
        else
            len += 1; // the terminating NUL of a path
        d_bound = ::bind(d_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~NotifySocket()
    {
        if (d_fd >= 0) ::close(d_fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return d_bound; }
    const std::string& address() const { return d_address; }

    // The next datagram ("" when none arrives within 30 seconds).
    std::string receive()
    {
        pollfd p{d_fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return std::string();
        char buf[4096];
        const ssize_t n = ::recv(d_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Datagrams up to and including the first that equals text.
    bool waitFor(const std::string& text, std::vector<std::string>& seen)
    {
        for (;;) {
            std::string msg = receive();
            if (msg.empty()) return false;
            seen.push_back(msg);
            if (msg == text) return true;
        }
    }

private:
    std::string d_address;
    int d_fd = -1;
    bool d_bound = false;
};

} // namespace plattest
