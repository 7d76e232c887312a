#pragma once
// Test helpers of the listener's tests: loopback sockets made and read
// through the socket layer, an owner that keeps what the listener hands over,
// and a kernel on the test's thread.

#include <memory>
#include <stdexcept>
#include <vector>

#include "kern_stdkernel.h"
#include "kern_testsupport.h"
#include "kern_timerpriorityqueue.h"
#include "kutl_tcplisten.h"
#include "plat_socket.h"
#include "plat_wait.h"

namespace kutltest {

using NS_KERN::SOCKET;

// A listening socket on the loopback or any address; port 0 picks one.
// INVALID_SOCKET when the port cannot be had.
inline SOCKET holdPort(uint32_t address, uint16_t port)
{
    const SOCKET s = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 5) != 0) {
        NS_PLAT::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

inline uint16_t portOf(SOCKET s)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A client connected to the loopback port; a non-blocking one may still be
// connecting. INVALID_SOCKET when the connection was refused.
inline SOCKET connectTo(uint16_t port, bool nonBlocking)
{
    const SOCKET s = NS_PLAT::openSocket(AF_INET, SOCK_STREAM, 0);
    if (nonBlocking) NS_PLAT::setSocketNonBlocking(s, true);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (NS_PLAT::connectSocket(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        NS_PLAT::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// True when the other end has closed s: s is readable and a read gives the
// end of the stream. Never waits.
inline bool closedByPeer(SOCKET s)
{
    NS_PLAT::FdSet read;
    read.add(s);
    timeval none{0, 0};
    if (NS_PLAT::select(&read, nullptr, nullptr, &none) <= 0) return false;
    char c;
    return NS_PLAT::recvSocket(s, &c, 1, 0) == 0;
}

// Waits up to ms for s to turn writable (a non-blocking connect done).
inline bool waitWritable(SOCKET s, int ms)
{
    NS_PLAT::FdSet write;
    write.add(s);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return NS_PLAT::select(nullptr, &write, nullptr, &limit) > 0;
}

struct Owner : NS_KUTL::TcpListenOwner {
    struct Got {
        SOCKET socket;
        sockaddr_in peer;
        int length;
    };
    std::vector<Got> got;
    size_t stopAt = 1;
    bool throwing = false;
    void handleSocketAvailable(NS_KUTL::TcpListen*, SOCKET s, const sockaddr* peer, int length) override
    {
        if (throwing) throw std::runtime_error("cannot adopt");
        Got g{s, {}, length};
        g.peer = *reinterpret_cast<const sockaddr_in*>(peer);
        got.push_back(g);
        if (got.size() >= stopAt) NS_KERN::Kernel::singleton()->setStillRunning(false);
    }
    ~Owner() override
    {
        for (const Got& g : got) NS_PLAT::closesocket(g.socket);
    }
};

class ListenTest : public kerntest::Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        d_kernel = std::make_unique<NS_KERN::StdKernel>(0, nullptr);
        d_kernel->setCatchSignals(false);
    }
    void TearDown() override
    {
        d_kernel.reset();
        Capture::TearDown();
    }
    // Runs the real loop until stopped, at most ms of real time.
    bool runFor(int ms) { return kerntest::runFor(*d_kernel, ms); }

    // Runs the loop until the server side has closed client (the client reads
    // end of stream), at most ms milliseconds; false when the time ran out.
    bool runUntilClosedByServer(SOCKET client, int ms)
    {
        return kerntest::runUntil(
            *d_kernel, [&] { return closedByPeer(client); }, ms, 10);
    }
    NS_KERN::TimerPriorityQueue& queue()
    {
        return *static_cast<NS_KERN::TimerPriorityQueue*>(NS_KERN::TimerManager::timerManager());
    }
    std::unique_ptr<NS_KERN::StdKernel> d_kernel;
};

} // namespace kutltest
