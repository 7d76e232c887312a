#pragma once
// TcpListen: listens for TCP connections on one IPv4 port from a kernel
// thread and hands each accepted socket, with the peer's address, to its
// owner, which owns the socket from then on. When the port cannot be opened
// the listener retries after 1, 2, 4, ... seconds, up to one minute between
// attempts, until it succeeds.
//
// While the process (or the system) is out of descriptors or buffers, accept
// fails and the listening socket stays readable; the listener then stops
// watching it for a short, growing pause instead of spinning the loop, and
// the waiting connections stay queued until a descriptor frees.

#include <cstdint>

#include "kern_descriptorinterface.h"
#include "kutl_exponentialbackofftimer.h"

namespace NS_KUTL {

class TcpListen;

class TcpListenOwner {
public:
    virtual ~TcpListenOwner() = default;
    // One accepted connection; peer is a sockaddr_in of peerLength 16. The
    // owner takes the socket.
    virtual void handleSocketAvailable(TcpListen* listener, NS_KERN::SOCKET socket, const sockaddr* peer,
                                       int peerLength) = 0;
};

class TcpListen : public NS_KERN::DescriptorInterface {
public:
    explicit TcpListen(TcpListenOwner* owner);
    ~TcpListen() override;

    void handleDescriptor(NS_KERN::SOCKET fd, uint32_t type) override;
    // An accepted socket when no owner is set (closed afterwards).
    virtual void handleNoOwner();

    // Starts listening on port and address (network order, 0: all
    // interfaces), retrying with back-off when that fails.
    void listen(uint32_t port, uint32_t address);
    // One attempt to open the listening socket.
    [[nodiscard]] bool listenImpl(uint32_t port, uint32_t address);
    // The retry timer's callback.
    void retry();

    bool isListening() const { return d_socket != INVALID_SOCKET; }
    NS_KERN::SOCKET socket() const { return d_socket; }
    uint32_t port() const { return d_port; }
    // The port the socket is bound to (useful after listening on port 0); 0 when not listening.
    uint32_t boundPort() const;
    uint32_t retryCount() const { return d_retryCount; }
    uint32_t backlog() const { return d_backlog; }
    const ExponentialBackoffTimer& retryTimer() const { return d_retryTimer; }
    // True while accepting is paused for lack of descriptors.
    bool isAcceptPaused() const { return d_acceptPaused; }

private:
    // Stops watching the socket after accept failed for lack of resources.
    void pauseAccepting();
    // The pause timer's callback: watches the socket again.
    void resumeAccepting();

    TcpListenOwner* d_owner;
    NS_KERN::SOCKET d_socket = INVALID_SOCKET;
    uint32_t d_port = 0xFFFFFFFFu;
    uint32_t d_address = 0;
    ExponentialBackoffTimer d_retryTimer;
    uint32_t d_retryCount = 0;
    uint32_t d_backlog = 5;
    ExponentialBackoffTimer d_pauseTimer;
    bool d_acceptPaused = false;
};

} // namespace NS_KUTL
