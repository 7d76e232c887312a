#pragma once
// TcpStreamConnection: a stream over a connected, non-blocking TCP socket.
// It starts Up, reads into the pending request's buffer when the socket is
// readable and writes the oldest queued buffer when it is writable: exactly
// one recv or send per readiness event, a recv never larger than the free
// space of the pending request. It goes Down with status 900 and one of the
// reasons "disconnected", "read error N", "write error N", "exception" or
// "failed connecting" when the peer closes or a socket call fails. The socket
// stays open until the stream is destroyed.

#include <cstdint>
#include <set>
#include <string>

#include "com2_managedstreamconnection.h"
#include "core_smartsocket.h"
#include "kern_tactivesocket.h"
#include "kern_tsingleshottimer.h"

namespace NS_COM2 {

// A single-shot timer of a stream, asked whether it is active (started and
// not yet fired or stopped).
class StreamTimer : public NS_KERN::TSingleShotTimer {
public:
    using NS_KERN::TSingleShotTimer::TSingleShotTimer;
    bool isActive() const { return isRunning(); }
};

class TcpStreamConnection : public ManagedStreamConnection {
public:
    // Takes the socket over and makes it non-blocking. Throws
    // std::invalid_argument "COM2:TcpStreamConnection - empty" for an invalid
    // socket and "COM2:TcpStreamConnection - nonblocking" when it cannot be
    // made non-blocking (the socket is then closed with the exception's
    // unwinding). owner may be null and given later with setOwner.
    TcpStreamConnection(StreamConnection::Owner* owner, NS_CORE::SmartSocket&& socket, const sockaddr_in& peer);
    ~TcpStreamConnection() override;

    const char* typeName() const override { return "tcp"; }
    // "ip:port".
    std::string name() const override;
    // "tcp/ip", "tcp/port"; anything else is empty.
    std::string property(const std::string& key) const override;
    std::set<std::string> propertyNames() const override;
    bool isConsistent() const override;

    // Removes all socket interest and takes the stream Down (the owner hears
    // handleStreamDown with status and reason).
    void disconnect(uint32_t status, const std::string& reason);

    const std::string& ip() const { return d_ip; }
    uint32_t port() const { return d_port; }
    NS_CORE::SOCKET socket() const { return d_socket.socket(); }
    bool isWaitingOnRead() const;
    bool isWaitingOnWrite() const;

protected:
    void detachImpl() override;
    void attachImpl() override;
    void wantWrite() override;
    void wantRead() override;
    void handlePause() override;
    void handleUnpause() override;
    // One readiness event of the socket: at most one recv or send.
    void handleSocketEvent(NS_KERN::SocketEvent event);

private:
    void readFromSocket();
    void writeToSocket();
    // The socket's pending error (SO_ERROR), 0 when none.
    int socketError() const;

    std::string d_ip;
    uint32_t d_port = 0;
    NS_KERN::TActiveSocket d_socket;
    StreamTimer d_start_timer{PW_SITE_LINE};
    StreamTimer d_connecting_timer{PW_SITE_LINE};
    StreamTimer d_retry_timer{PW_SITE_LINE};
};

} // namespace NS_COM2
