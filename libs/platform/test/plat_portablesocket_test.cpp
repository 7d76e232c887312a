// The socket and wait calls of the layer through its own interface only, so
// that the same tests run against each backend (Linux, and Windows under
// wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "plat_diagnostics.h"
#include "plat_socket.h"
#include "plat_wait.h"

using namespace NS_PLAT;

namespace {

// Owns both ends of a connected pair and closes them when the scope ends, also when a failed
// ASSERT leaves the test early.
struct Pair {
    SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
    Pair()
    {
        SOCKET s[2];
        // Not an ASSERT: the fatal forms return from the enclosing function, which a constructor
        // does not allow.
        EXPECT_EQ(socketPair(s), 0);
        a = s[0];
        b = s[1];
    }
    ~Pair()
    {
        if (a != INVALID_SOCKET) closesocket(a);
        if (b != INVALID_SOCKET) closesocket(b);
    }
};

// A listening TCP socket on 127.0.0.1 with a port the system chose.
SOCKET listenOnLoopback(uint16_t& port)
{
    const SOCKET s = openSocket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks bind for any free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(s, 5), 0);
    socklen_t len = sizeof(a);
    // The chosen port is known only after the bind. getsockname overwrites the address with it,
    // and the caller gets it in host order, to be turned back with htons.
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    return s;
}

// Programs start the socket service through the foundation library's
// start-up; this test links the layer alone.
class SocketService : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startSockets(nullptr), 0); }
    void TearDown() override { stopSockets(); }
};
// Registered during static initialization, before main runs the tests. googletest takes ownership
// of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const s_socketService = ::testing::AddGlobalTestEnvironment(new SocketService);

// The handler is a plain function pointer and can carry no state, so its count lives here and a
// test resets it before use.
std::atomic<int> s_diagnostics{0};
void countDiagnostic(int, const char*)
{
    s_diagnostics.fetch_add(1);
}

TEST(PlatPortableSocket, SocketsStartWithVersionTwoTwo)
{
    uint16_t offered = 0;
    ASSERT_EQ(startSockets(&offered), 0);
    // The low byte is the major version and the high byte the minor one, so 2.2 is 0x0202.
    EXPECT_EQ(offered, 0x0202);
    // Gives back only the start made by this test; the environment's own start has to outlast it
    // for the other tests.
    stopSockets();
}

TEST(PlatPortableSocket, PairCarriesBytesAndTheWaitReportsOnlyTheReadySide)
{
    Pair quiet;
    Pair talking;
    ASSERT_EQ(sendSocket(talking.b, "hello", 5, 0), 5);

    static FdSet read;
    // A static set keeps its contents between runs of the test, so it is emptied before each use.
    read.clear();
    read.add(quiet.a);
    read.add(talking.a);
    timeval limit{2, 0};
    // The set is rewritten in place: two sockets go in, one is ready, and that one moves from
    // second place to index 0.
    ASSERT_EQ(select(&read, nullptr, nullptr, &limit), 1);
    ASSERT_EQ(read.count(), 1u);
    EXPECT_EQ(read.d_fds[0], talking.a);

    // What arrived is counted without being read; a read takes it off.
    EXPECT_EQ(receivedBytesWaiting(talking.a), 5);
    EXPECT_EQ(receivedBytesWaiting(quiet.a), 0);
    char buf[16] = {};
    ASSERT_EQ(recvSocket(talking.a, buf, 2, 0), 2);
    // Five bytes arrived and two were read, so three are left for the next read.
    EXPECT_EQ(receivedBytesWaiting(talking.a), 3);
    ASSERT_EQ(recvSocket(talking.a, buf + 2, sizeof(buf) - 2, 0), 3);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(receivedBytesWaiting(talking.a), 0);

    // Both ends of a connected pair are writable; the sets keep their order.
    static FdSet write;
    write.clear();
    write.add(talking.b);
    write.add(quiet.b);
    // A select may write the remaining time back into its limit, so the limit is set afresh for
    // each call.
    limit = timeval{2, 0};
    ASSERT_EQ(select(nullptr, &write, nullptr, &limit), 2);
    EXPECT_EQ(write.d_fds[0], talking.b);
    EXPECT_EQ(write.d_fds[1], quiet.b);
}

TEST(PlatPortableSocket, EmptySetsWaitForTheTimeout)
{
    static FdSet read;
    read.clear();
    timeval limit{0, 60000};
    const auto start = std::chrono::steady_clock::now();
    // Winsock's own select refuses a call without sockets, so a wait on nothing has to come from
    // the layer. The limit is 60 ms and the check below asks for 50, which leaves room for coarse
    // timers.
    EXPECT_EQ(select(&read, nullptr, nullptr, &limit), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    limit = timeval{0, 1000};
    EXPECT_EQ(select(nullptr, nullptr, nullptr, &limit), 0);
}

TEST(PlatPortableSocket, AClosedSocketIsNotReadyAndReportedWhileTheOthersAreWaitedOn)
{
    Pair p;
    const SOCKET closed = openSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(closed, INVALID_SOCKET);
    // The test opens nothing between this close and the select, so the number is not handed to a
    // new socket of its own.
    ASSERT_EQ(closesocket(closed), 0);
    // A failure is -1, which keeps it apart from 0 for an open socket with nothing waiting.
    EXPECT_EQ(receivedBytesWaiting(closed), -1);
    ASSERT_EQ(sendSocket(p.b, "x", 1, 0), 1);

    s_diagnostics = 0;
    DiagnosticHandler previous = setDiagnosticHandler(&countDiagnostic);
    static FdSet read;
    read.clear();
    read.add(closed);
    read.add(p.a);
    timeval limit{2, 0};
    const int n = select(&read, nullptr, nullptr, &limit);
    // Restored before the first ASSERT, which would otherwise return with the counting handler
    // still installed.
    setDiagnosticHandler(previous);
    // One bad socket must not fail the whole call: the closed one is dropped and the ready one,
    // added second, ends up first.
    ASSERT_EQ(n, 1);
    ASSERT_EQ(read.count(), 1u);
    EXPECT_EQ(read.d_fds[0], p.a);
    // The line is rate-limited for the process: at most this one.
    EXPECT_LE(s_diagnostics.load(), 1);
}

TEST(PlatPortableSocket, NonBlockingModeIsKnownAndAnAcceptedSocketTakesTheListeners)
{
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking);
        uint16_t port = 0;
        const SOCKET l = listenOnLoopback(port);
        EXPECT_FALSE(isSocketNonBlocking(l));
        ASSERT_EQ(setSocketNonBlocking(l, nonBlocking), 0);
        EXPECT_EQ(isSocketNonBlocking(l), nonBlocking);

        const SOCKET c = openSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // The blocking connect finishes before anything is accepted, because the system completes
        // it into the listener's queue.
        ASSERT_EQ(connectSocket(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

        static FdSet read;
        read.clear();
        read.add(l);
        timeval limit{2, 0};
        // A listener is readable once a connection is queued. Without this wait the non-blocking
        // round could reach the accept too early and fail.
        ASSERT_EQ(select(&read, nullptr, nullptr, &limit), 1);
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const SOCKET a = acceptSocket(l, reinterpret_cast<sockaddr*>(&peer), &len);
        ASSERT_NE(a, INVALID_SOCKET);
        // Winsock hands the listener's mode on to the accepted socket and Linux does not, so this
        // holds on both only if the layer evens it out.
        EXPECT_EQ(isSocketNonBlocking(a), nonBlocking);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

        // A non-blocking socket with nothing to read says so.
        if (nonBlocking) {
            char b;
            // The client sends nothing, so in the blocking round this read would never return.
            EXPECT_EQ(recvSocket(a, &b, 1, 0), SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        }
        closesocket(a);
        closesocket(c);
        closesocket(l);
    }
}

TEST(PlatPortableSocket, AConnectionToAClosedPortEndsWithItsPendingError)
{
    uint16_t port = 0;
    const SOCKET l = listenOnLoopback(port);
    closesocket(l); // nothing listens on that port any more

    const SOCKET c = openSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(setSocketNonBlocking(c, true), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connectSocket(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        // Under way: the outcome shows as writable or exceptional.
        static FdSet write;
        static FdSet except;
        write.clear();
        except.clear();
        write.add(c);
        // Winsock shows a failed connect in the exception set, Linux as writable. Watching both
        // covers each backend, and a socket found in both sets counts twice, hence at least 1.
        except.add(c);
        timeval limit{5, 0};
        ASSERT_GE(select(nullptr, &write, &except, &limit), 1);
        int code = 0;
        // The connect call has long returned, so its outcome is asked of the socket and not of
        // WSAGetLastError.
        ASSERT_TRUE(pendingSocketError(c, &code));
        EXPECT_EQ(code, WSAECONNREFUSED);
    } else {
        // A refusal known at once is the call's own error.
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
    EXPECT_FALSE(socketErrorText(WSAECONNREFUSED).empty());
    closesocket(c);
}

} // namespace
