// The control socket: one poll loop over the listening socket and its
// clients, each with its own buffers and idle deadline.

#include "wpsim_controlsocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace NS_WPSIM {

namespace {

// Uses the monotonic clock, so setting the system time neither shortens nor extends a client's
// deadline.
int64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Answers are written as the client reads them; a client that sends faster
// than it reads is not read from while this much waits for it.
constexpr size_t kOutputHigh = 64 * 1024;

// One connection's state. A negative `fd` marks a dropped client, which stays in the list until
// run() erases it.
struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    // Bytes of `out` already sent; the unsent part is out.size() - outPos, which is what
    // kOutputHigh is compared with.
    size_t outPos = 0;
    bool eof = false;      // the client sent all it will send
    bool closing = false;  // close once `out` is written
    bool answered = false; // at least one line was answered
    int64_t deadline = 0;
};

bool checkFolder(const std::string& dir)
{
    struct stat st {};
    // lstat() does not follow links, so a symbolic link at this path fails the folder test below.
    if (::lstat(dir.c_str(), &st) != 0) {
        // Creates the folder only when nothing is there; the second lstat() fills `st` for the
        // checks that follow.
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0) {
            std::fprintf(stderr, "wpsim: cannot create control folder '%s': %s\n", dir.c_str(), std::strerror(errno));
            return false;
        }
    }
    // Any permission bit for group or others refuses the folder: 0750 & 077 leaves 050, while 0700
    // leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        std::fprintf(stderr,
                     "wpsim: control folder '%s' must be a folder of this user with mode 0700: no control socket\n",
                     dir.c_str());
        return false;
    }
    return true;
}

int openListener(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, which means the current folder.
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (!checkFolder(dir)) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // ">=" keeps one byte for the terminating null that the copy below includes.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "wpsim: control socket path '%s' is too long\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct stat st {};
    // A socket file left by an earlier process would make bind() fail. Anything other than a
    // socket is left in place, and bind() then reports the error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    // The mode is narrowed before listen(), so no connection can be made while the file still has
    // its default permissions.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        std::fprintf(stderr, "wpsim: cannot listen on '%s': %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

class Server {
public:
    Server(int listenFd, ControlSocket::Handler handler) : d_listen(listenFd), d_handler(std::move(handler)) {}

    [[noreturn]] void run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            bool accepting = d_clients.size() < static_cast<size_t>(ControlSocket::kMaxClients);
            // With the client limit reached the listener is polled for no events; otherwise a
            // waiting connection would wake the loop at once, over and over. It keeps slot 0
            // either way.
            fds.push_back({d_listen, static_cast<short>(accepting ? POLLIN : 0), 0});
            int64_t now = nowMs();
            int64_t next = now + ControlSocket::kIdleMs;
            for (const Client& c : d_clients) {
                short ev = 0;
                if (c.outPos < c.out.size()) ev |= POLLOUT;
                // Not asking for input once 64 KiB of answers wait lets the kernel's buffers fill
                // and hold the sender back.
                if (!c.eof && !c.closing && c.out.size() - c.outPos < kOutputHigh) ev |= POLLIN;
                fds.push_back({c.fd, ev, 0});
                next = std::min(next, c.deadline);
            }
            // Sleeps until the nearest deadline. The clamp matters because poll() takes a negative
            // timeout as "wait forever".
            int timeout = static_cast<int>(std::max<int64_t>(0, next - now));
            int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // Clients first (their slots match fds[1..]), then new ones.
            now = nowMs();
            // serve() only marks clients as dropped, so index i keeps matching fds[i + 1]. Erasing
            // and accepting both change the list and must come after this loop.
            for (size_t i = 0; i < d_clients.size(); ++i) serve(d_clients[i], fds[i + 1].revents, now);
            std::erase_if(d_clients, [](const Client& c) { return c.fd < 0; });
            if (fds[0].revents & POLLIN) acceptClients(now);
        }
    }

private:
    void acceptClients(int64_t now)
    {
        while (d_clients.size() < static_cast<size_t>(ControlSocket::kMaxClients)) {
            int c = ::accept4(d_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Errors such as running out of descriptors leave the connection pending, so
                // poll() would return immediately; the pause keeps the loop from spinning.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            }
            Client client;
            client.fd = c;
            client.deadline = now + ControlSocket::kIdleMs;
            d_clients.push_back(std::move(client));
        }
    }

    void serve(Client& c, short revents, int64_t now)
    {
        bool active = false;
        if (revents & POLLOUT) active |= flush(c);
        // poll() reports POLLHUP and POLLERR without being asked; the read then finds the end of
        // input or the error.
        if (c.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)) && !c.eof && !c.closing) active |= readMore(c);
        if (c.fd < 0) return;
        answerLines(c);
        if (c.eof && !c.closing) {
            // What remains without a line end is a line too, and a client that
            // sent nothing at all gets the answer to an empty line.
            if (!c.in.empty() || !c.answered) answer(c, c.in);
            c.in.clear();
            c.closing = true;
        }
        if (c.outPos < c.out.size()) active |= flush(c);
        if (c.fd < 0) return;
        if (c.closing && c.outPos >= c.out.size()) return drop(c);
        // Only bytes moved extend the deadline, not a wake-up caused by another client. One last
        // active at 5000 ms is dropped on the first pass at or after 15000 ms.
        if (active)
            c.deadline = now + ControlSocket::kIdleMs;
        else if (now >= c.deadline)
            drop(c);
    }

    bool readMore(Client& c)
    {
        char buf[16384];
        bool got = false;
        // At most four reads of 16 KiB per pass, so a fast sender cannot keep the thread from the
        // other clients.
        for (int rounds = 0; rounds < 4; ++rounds) {
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                got = true;
                if (c.in.size() > ControlSocket::kMaxLine && c.in.find('\n') == std::string::npos) break;
                continue;
            }
            if (n == 0) {
                c.eof = true;
                return true;
            }
            if (errno == EINTR) continue;
            // drop() sets `fd` to -1, which serve() checks before it touches the client again.
            if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c);
            break;
        }
        return got;
    }

    void answerLines(Client& c)
    {
        size_t start = 0;
        while (!c.closing && c.out.size() - c.outPos < kOutputHigh) {
            size_t e = c.in.find('\n', start);
            if (e == std::string::npos) break;
            // The view points into `in`, so the buffer must not change until the handler has
            // returned. Answered lines are therefore erased together after the loop: "a\nb\nc"
            // answers two lines, ends with start = 4 and keeps "c".
            answer(c, std::string_view(c.in).substr(start, e - start));
            start = e + 1;
        }
        c.in.erase(0, start);
        // What is left here has no line end yet; past 1 MiB it is refused, so an endless line
        // cannot grow the buffer without limit.
        if (!c.closing && c.in.size() > ControlSocket::kMaxLine && c.in.find('\n') == std::string::npos) {
            c.out.append(std::string_view("error: line too long\n"));
            c.in.clear();
            c.closing = true;
        }
    }

    void answer(Client& c, std::string_view line)
    {
        if (c.outPos > 0 && c.outPos == c.out.size()) {
            c.out.clear();
            c.outPos = 0;
        }
        // Runs on the serving thread, so a slow command delays every client.
        std::string reply = d_handler(line);
        reply.push_back('\n');
        c.out.append(reply);
        c.answered = true;
    }

    // Writes what it can without waiting; true when something went out.
    bool flush(Client& c)
    {
        bool wrote = false;
        while (c.outPos < c.out.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could
            // end the whole process hosting the simulator.
            ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.outPos += static_cast<size_t>(n);
                wrote = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The socket is full: the rest stays in `out` from outPos on, and run() then polls for
            // POLLOUT.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            drop(c);
            return wrote;
        }
        if (c.outPos == c.out.size()) {
            c.out.clear();
            c.outPos = 0;
        }
        return wrote;
    }

    void drop(Client& c)
    {
        if (c.fd >= 0) ::close(c.fd);
        // Makes a second drop() harmless and lets run() find the entry to erase.
        c.fd = -1;
    }

    int d_listen;
    ControlSocket::Handler d_handler;
    std::vector<Client> d_clients;
};

} // namespace

void ControlSocket::start(const std::string& path, Handler handler)
{
    // The socket is opened on the new thread, so start() returns before it exists and cannot
    // report a failure. Path and handler are captured by value because the detached thread
    // outlives this call.
    std::thread([path, handler = std::move(handler)]() mutable {
        int fd = openListener(path);
        if (fd < 0) return;
        Server(fd, std::move(handler)).run();
    }).detach();
}

} // namespace NS_WPSIM
