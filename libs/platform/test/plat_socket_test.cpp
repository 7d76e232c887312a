/*
 * Exercises the socket layer against real kernel sockets: the mapping between errno and Winsock
 * codes, blocking mode, close-on-exec, and what a peer's reset does to a sender. Error codes are
 * read straight after the failing call, because WSAGetLastError follows errno and a later call
 * could change it. The TCP tests run both ends in one thread, which works because the kernel
 * completes a connection into the listen backlog before anyone accepts it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat_socket.h"

using namespace NS_PLAT;

namespace {

TEST(PlatSocket, ErrnoTranslation)
{
    struct Case {
        int err;
        int code;
    };
    // The mapping cannot be inverted: EPIPE and ECONNRESET both give WSAECONNRESET, and the way
    // back yields ECONNRESET. EAGAIN and EWOULDBLOCK are the same number on Linux, so their two
    // rows check one value there.
    const Case cases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEINPROGRESS},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {ECONNREFUSED, WSAECONNREFUSED},
        {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {ENOTSOCK, WSAENOTSOCK},
        {EBADF, WSAEBADF},
        {EINVAL, WSAEINVAL},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EMSGSIZE, WSAEMSGSIZE},
        {ENOTCONN, WSAENOTCONN},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
        {EDEADLK, EDEADLK}, // no Winsock counterpart: passed through
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winsockErrorFromErrno(c.err), c.code) << "errno " << c.err;
        // Setting errno alone must change what WSAGetLastError reports.
        errno = c.err;
        EXPECT_EQ(WSAGetLastError(), c.code) << "errno " << c.err;
    }
    EXPECT_EQ(errnoFromWinsockError(WSAECONNRESET), ECONNRESET);
    EXPECT_EQ(errnoFromWinsockError(WSAEWOULDBLOCK), EWOULDBLOCK);
    WSASetLastError(WSAECONNREFUSED);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST(PlatSocket, NonBlockingRecvWouldBlockAndCloseOnExec)
{
    SOCKET s = openSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(isSocketNonBlocking(s));
    ASSERT_EQ(setSocketNonBlocking(s, true), 0);
    EXPECT_TRUE(isSocketNonBlocking(s));
    char buf[16];
    EXPECT_EQ(recvSocket(s, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(setSocketNonBlocking(s, false), 0);
    EXPECT_FALSE(isSocketNonBlocking(s));
    EXPECT_EQ(closesocket(s), 0);
    // The number is no longer open, so the second close fails with EBADF. This needs no other
    // thread to open a descriptor in between.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEBADF);
}

// A listener on 127.0.0.1 with an ephemeral port; returns its port.
uint16_t listenLoopback(SOCKET l)
{
    // sin_port stays 0, which asks the kernel to pick a free port; getsockname then fills in the
    // one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(l, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

SOCKET connectLoopback(uint16_t port)
{
    SOCKET c = openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return c;
}

TEST(PlatSocket, AcceptInheritsNonBlockingAndCloseOnExec)
{
    for (bool nonBlocking : {false, true}) {
        SOCKET l = openSocket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(l, INVALID_SOCKET);
        uint16_t port = listenLoopback(l);
        SOCKET c = connectLoopback(port);
        // The client is already queued at this point, so the first accept succeeds at once in both
        // rounds.
        if (nonBlocking) setSocketNonBlocking(l, true);
        SOCKET a = acceptSocket(l, nullptr, nullptr);
        ASSERT_NE(a, INVALID_SOCKET);
        // On Linux a plain accept does not pass the listener's O_NONBLOCK to the new descriptor,
        // so acceptSocket has to carry it over.
        EXPECT_EQ(isSocketNonBlocking(a), nonBlocking);
        EXPECT_TRUE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
        if (nonBlocking) {
            // The queue is empty now. A blocking listener would hang here, so only the
            // non-blocking round tries it.
            EXPECT_EQ(acceptSocket(l, nullptr, nullptr), INVALID_SOCKET);
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        }
        closesocket(a);
        closesocket(c);
        closesocket(l);
    }
}

// The peer resets the connection; sending then fails with an error number and
// never raises SIGPIPE, even with SIGPIPE's default action restored (the child
// would die of the signal otherwise).
TEST(PlatSocket, SendToResetPeerDoesNotRaiseSigpipe)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        SOCKET l = openSocket(AF_INET, SOCK_STREAM, 0);
        uint16_t port = listenLoopback(l);
        SOCKET c = connectLoopback(port);
        SOCKET a = acceptSocket(l, nullptr, nullptr);
        linger lg{1, 0}; // close with a reset
        ::setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        closesocket(a);
        ::usleep(50000);
        char buf[1024] = {};
        int code = 0;
        // A send may still succeed before the reset has been processed, so the loop repeats until
        // the first error. Whether that is ECONNRESET or EPIPE, the code is WSAECONNRESET.
        for (int i = 0; i < 50 && code == 0; ++i) {
            if (sendSocket(c, buf, sizeof(buf), 0) < 0) code = WSAGetLastError();
        }
        ::_exit(code == WSAECONNRESET ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatSocket, SigpipeIgnoredAtStartup)
{
    // Passing no new action only reads the disposition.
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

} // namespace
