// The control socket: one wait loop over the listening socket and its
// clients, each with its own buffers and idle deadline.

#include "wpsim_controlsocket.h"

#include "plat_com_classlib_inline.h"
#include "plat_localsocket.h"
#include "plat_process.h"
#include "plat_socket.h"
#include "plat_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace NS_WPSIM {

namespace {

int64_t nowMs()
{
    return static_cast<int64_t>(NS_PLAT::tickCountMs());
}

// Answers are written as the client reads them; a client that sends faster
// than it reads is not read from while this much waits for it.
constexpr size_t kOutputHigh = 64 * 1024;

struct Client {
    SOCKET fd = INVALID_SOCKET;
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

std::mutex s_addressMutex;
std::string s_address;

bool wouldBlock(int code)
{
    return code == WSAEWOULDBLOCK || code == WSAEINTR;
}

class Server {
public:
    Server(SOCKET listener, ControlSocket::Handler handler) : d_listen(listener), d_handler(std::move(handler)) {}

    [[noreturn]] void run()
    {
        NS_PLAT::FdSet reads;
        NS_PLAT::FdSet writes;
        for (;;) {
            reads.clear();
            writes.clear();
            if (d_clients.size() < static_cast<size_t>(ControlSocket::kMaxClients)) reads.add(d_listen);
            int64_t now = nowMs();
            int64_t next = now + ControlSocket::kIdleMs;
            for (const Client& c : d_clients) {
                if (c.outPos < c.out.size()) writes.add(c.fd);
                if (!c.eof && !c.closing && c.out.size() - c.outPos < kOutputHigh) reads.add(c.fd);
                next = std::min(next, c.deadline);
            }
            const int64_t wait = std::max<int64_t>(0, next - now);
            timeval timeout{static_cast<long>(wait / 1000), static_cast<long>((wait % 1000) * 1000)};
            int n = NS_PLAT::select(&reads, &writes, nullptr, &timeout);
            if (n == SOCKET_ERROR) {
                if (NS_PLAT::WSAGetLastError() != WSAEINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // Clients first, then new ones.
            now = nowMs();
            for (Client& c : d_clients) serve(c, reads.contains(c.fd), writes.contains(c.fd), now);
            std::erase_if(d_clients, [](const Client& c) { return c.fd == INVALID_SOCKET; });
            if (reads.contains(d_listen)) acceptClients(now);
        }
    }

private:
    void acceptClients(int64_t now)
    {
        while (d_clients.size() < static_cast<size_t>(ControlSocket::kMaxClients)) {
            SOCKET c = NS_PLAT::acceptSocket(d_listen, nullptr, nullptr);
            if (c == INVALID_SOCKET) {
                const int code = NS_PLAT::WSAGetLastError();
                if (code == WSAEINTR || code == WSAECONNABORTED || code == WSAECONNRESET) continue;
                if (code != WSAEWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            }
            NS_PLAT::setSocketNonBlocking(c, true);
            Client client;
            client.fd = c;
            client.deadline = now + ControlSocket::kIdleMs;
            d_clients.push_back(std::move(client));
        }
    }

    void serve(Client& c, bool readable, bool writable, int64_t now)
    {
        bool active = false;
        if (writable) active |= flush(c);
        if (c.fd != INVALID_SOCKET && readable && !c.eof && !c.closing) active |= readMore(c);
        if (c.fd == INVALID_SOCKET) return;
        answerLines(c);
        if (c.eof && !c.closing) {
            // What remains without a line end is a line too, and a client that
            // sent nothing at all gets the answer to an empty line.
            if (!c.in.empty() || !c.answered) answer(c, c.in);
            c.in.clear();
            c.closing = true;
        }
        if (c.outPos < c.out.size()) active |= flush(c);
        if (c.fd == INVALID_SOCKET) return;
        if (c.closing && c.outPos >= c.out.size()) return drop(c);
        if (active)
            c.deadline = now + ControlSocket::kIdleMs;
        else if (now >= c.deadline)
            drop(c);
    }

    bool readMore(Client& c)
    {
        char buf[16384];
        bool got = false;
        for (int rounds = 0; rounds < 4; ++rounds) {
            ssize_t n = NS_PLAT::recvSocket(c.fd, buf, sizeof buf, 0);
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
            const int code = NS_PLAT::WSAGetLastError();
            if (code == WSAEINTR) continue;
            if (!wouldBlock(code)) drop(c);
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
            ssize_t n = NS_PLAT::sendSocket(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, 0);
            if (n > 0) {
                c.outPos += static_cast<size_t>(n);
                wrote = true;
                continue;
            }
            const int code = n < 0 ? NS_PLAT::WSAGetLastError() : WSAECONNRESET;
            if (code == WSAEINTR) continue;
            if (code == WSAEWOULDBLOCK) break;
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
        if (c.fd != INVALID_SOCKET) NS_PLAT::closesocket(c.fd);
        c.fd = INVALID_SOCKET;
    }

    SOCKET d_listen;
    ControlSocket::Handler d_handler;
    std::vector<Client> d_clients;
};

} // namespace

void ControlSocket::start(const std::string& address, Handler handler)
{
    // The socket is opened here, so that the serving thread is started only
    // when it has one to serve: that thread never ends.
    uint16_t version = 0;
    std::string bound, error;
    SOCKET s = INVALID_SOCKET;
    if (NS_PLAT::startSockets(&version) != 0)
        error = "the socket service does not start";
    else
        s = NS_PLAT::listenLocal(address, 8, &bound, &error);
    if (s == INVALID_SOCKET || NS_PLAT::setSocketNonBlocking(s, true) != 0) {
        std::fprintf(stderr, "wpsim: no control socket: %s\n", error.c_str());
        if (s != INVALID_SOCKET) NS_PLAT::closesocket(s);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s_addressMutex);
        s_address = bound;
    }
    // The thread runs this module's code until the process ends: the module
    // is locked for good, so that DllCanUnloadNow keeps answering S_FALSE and
    // COM never unloads the module under the thread (nor loses the simulated
    // state with it).
    if (_pAtlModule != nullptr) _pAtlModule->Lock();
    std::thread([s, handler = std::move(handler)]() mutable { Server(s, std::move(handler)).run(); }).detach();
}

std::string ControlSocket::address()
{
    std::lock_guard<std::mutex> lock(s_addressMutex);
    return s_address;
}

} // namespace NS_WPSIM
