#include "com2_tcpstreamconnection.h"

#include <climits>
#include <stdexcept>

#include "core_socketfunctions.h"
#include "plat_socket.h"
#include "rest_types.h"

namespace NS_COM2 {

using NS_CORE::LibraryLogTypes;
using NS_KERN::SocketEvent;

namespace {

// The single status for every socket failure in this code; the reason text tells the cases apart.
constexpr uint32_t LINK_DOWN = static_cast<uint32_t>(NS_COMIF::StatusCode::LINK_DOWN);

// Checked before the stream takes the socket, so that a refused socket is
// closed by the caller's unwinding and never half-adopted.
NS_CORE::SmartSocket&& checkedSocket(NS_CORE::SmartSocket&& socket)
{
    if (!socket.isValid()) {
        CHECKF(false);
        throw std::invalid_argument("COM2:TcpStreamConnection - empty");
    }
    if (NS_PLAT::setSocketNonBlocking(socket.get(), true) != 0) {
        CHECKF(false);
        throw std::invalid_argument("COM2:TcpStreamConnection - nonblocking");
    }
    return std::move(socket);
}

} // namespace

TcpStreamConnection::TcpStreamConnection(StreamConnection::Owner* owner, NS_CORE::SmartSocket&& socket,
                                         const sockaddr_in& peer)
    : ManagedStreamConnection(owner)
{
    NS_CORE::SmartSocket checked(checkedSocket(std::move(socket)));
    // The handler is installed before the socket, so no event can arrive without one.
    d_socket.setFunc([this](SocketEvent event) { handleSocketEvent(event); });
    d_socket.setSocket(std::move(checked));
    d_ip = NS_CORE::AddrToString(peer);
    // sin_port is in network byte order, so it is converted once here and d_port holds the number
    // as printed.
    d_port = ntohs(peer.sin_port);
}

TcpStreamConnection::~TcpStreamConnection() = default;

std::string TcpStreamConnection::name() const
{
    return NS_CORE::VarArgs::format("%s:%d", d_ip, d_port);
}

std::string TcpStreamConnection::property(const std::string& key) const
{
    if (key == "tcp/ip") return d_ip;
    if (key == "tcp/port") return std::to_string(d_port);
    return std::string();
}

std::set<std::string> TcpStreamConnection::propertyNames() const
{
    return {"tcp/ip", "tcp/port"};
}

bool TcpStreamConnection::isWaitingOnRead() const
{
    return d_socket.socket() != INVALID_SOCKET && !d_socket.isDetached() && d_socket.isWaitingOnRead();
}

bool TcpStreamConnection::isWaitingOnWrite() const
{
    return d_socket.socket() != INVALID_SOCKET && !d_socket.isDetached() && d_socket.isWaitingOnWrite();
}

void TcpStreamConnection::detachImpl()
{
    d_socket.detach();
    d_start_timer.detach();
    d_connecting_timer.detach();
    d_retry_timer.detach();
}

void TcpStreamConnection::attachImpl()
{
    d_socket.attach();
    d_start_timer.attach();
    d_connecting_timer.attach();
    d_retry_timer.attach();
}

void TcpStreamConnection::wantWrite()
{
    if (!d_socket.isWaitingOnWrite()) d_socket.enable(SocketEvent::WRITE);
}

void TcpStreamConnection::wantRead()
{
    if (!d_socket.isWaitingOnRead()) d_socket.enable(SocketEvent::READ);
}

void TcpStreamConnection::handlePause()
{
    GASSERT(state() == State::Up);
    if (d_socket.isWaitingOnWrite()) d_socket.disable(SocketEvent::WRITE);
    if (d_socket.isWaitingOnRead()) d_socket.disable(SocketEvent::READ);
}

void TcpStreamConnection::handleUnpause()
{
    GASSERT(state() == State::Up);
    GASSERT(!d_socket.isWaitingOnWrite() && !d_socket.isWaitingOnRead());
    // Interest is rebuilt from the send queue and the receive buffer, not from what was enabled
    // before the pause, so it matches the work there is now.
    if (nextSendSize() > 0) wantWrite();
    if (receiveSpace() > 0) wantRead();
}

void TcpStreamConnection::disconnect(uint32_t status, const std::string& reason)
{
    if (NS_CORE::MasterLogger::isEnabled(LibraryLogTypes::COM2_STRM))
        NS_CORE::ThreadLogger::get().log(
            LibraryLogTypes::COM2_STRM, "COM2::TcpStreamConnection::disconnect",
            NS_CORE::VarArgs::format("status=%s, reason=%s", NS_COMIF::statusText(static_cast<int>(status)), reason));
    if (d_socket.socket() != INVALID_SOCKET && !d_socket.isDetached()) d_socket.disableAll();
    d_connecting_timer.stop();
    d_retry_timer.stop();
    setDown(status, reason);
}

void TcpStreamConnection::handleSocketEvent(SocketEvent event)
{
    switch (state()) {
    case State::Up:
        if (!CHECKF(!isPaused())) return;
        switch (event) {
        case SocketEvent::READ: readFromSocket(); return;
        case SocketEvent::WRITE: writeToSocket(); return;
        case SocketEvent::EXCEPTION:
            CHECKF(false);
            disconnect(LINK_DOWN, "exception");
            return;
        }
        CHECKF(false);
        return;
    case State::Down: CHECKF(false); return;
    case State::Connecting:
        // Only a stream that connects itself starts here; accepted sockets
        // start Up.
        GASSERT(d_connecting_timer.isActive());
        d_connecting_timer.stop();
        if (socketError() == 0 && event != SocketEvent::EXCEPTION) {
            if (d_socket.isEnabled(SocketEvent::WRITE)) d_socket.disable(SocketEvent::WRITE);
            if (d_socket.isEnabled(SocketEvent::EXCEPTION)) d_socket.disable(SocketEvent::EXCEPTION);
            changeState(State::Up, static_cast<uint32_t>(NS_COMIF::StatusCode::OK), std::string());
            if (isUp() && !isPaused()) {
                if (nextSendSize() > 0) wantWrite();
                if (receiveSpace() > 0) wantRead();
            }
        } else {
            disconnect(LINK_DOWN, "failed connecting");
        }
        return;
    }
}

void TcpStreamConnection::readFromSocket()
{
    const size_t space = receiveSpace();
    // Without this exit, a recv of length 0 would return 0 and be taken for a closed connection.
    if (space == 0) {
        if (d_socket.isWaitingOnRead()) d_socket.disable(SocketEvent::READ);
        return;
    }
    // The length is passed as an int, so a larger space is capped at INT_MAX; the rest is read on
    // later events.
    const int len = static_cast<int>(space > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : space);
    const int n = NS_CORE::Recv(d_socket.socket(), reinterpret_cast<char*>(receiveData()), len, 0);
    if (n > 0) {
        // This can deliver to the owner, who may disconnect or call waitFor; the next test
        // therefore reads state and space afresh.
        handleReceived(static_cast<size_t>(n));
        // A delivered request leaves no buffer: stop reading until the owner
        // asks again, so the next bytes stay in the socket.
        if (isUp() && receiveSpace() == 0 && d_socket.isWaitingOnRead()) d_socket.disable(SocketEvent::READ);
        return;
    }
    // The length was above 0, so 0 here means that the peer closed its sending side.
    if (n == 0) {
        disconnect(LINK_DOWN, "disconnected");
        return;
    }
    const int error = NS_CORE::GetSocketError();
    // Nothing was lost: read interest stays on and the next event tries again.
    if (error == NS_CORE::CRT_EWOULDBLOCK) {
        LOG(NS_CORE::WARN, "read would block (WIN32)");
        return;
    }
    disconnect(LINK_DOWN, NS_CORE::VarArgs::format("read error %d", error));
}

void TcpStreamConnection::writeToSocket()
{
    const size_t size = nextSendSize();
    if (size == 0) {
        if (d_socket.isWaitingOnWrite()) d_socket.disable(SocketEvent::WRITE);
        return;
    }
    // Only the oldest buffer is offered, capped at what an int holds; a short write leaves its
    // remainder at the front for the next event.
    const int len = static_cast<int>(size > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : size);
    const int n = NS_CORE::Send(d_socket.socket(), reinterpret_cast<const char*>(nextSendData()), len);
    // With buffers of 4 and 6 bytes queued, writing 4 is less than the 10 queued and keeps write
    // interest; writing the last 6 equals queuedBytes() and ends it.
    if (n > 0) {
        // Write interest stays while bytes remain queued after this write.
        if (static_cast<int64_t>(n) >= queuedBytes() && d_socket.isWaitingOnWrite())
            d_socket.disable(SocketEvent::WRITE);
        // Called after the interest change, because it can reach the owner's low-water handler; a
        // send made there turns write interest on, and disabling it afterwards would strand the
        // new data.
        consumeSent(static_cast<size_t>(n));
        return;
    }
    if (n == 0) {
        disconnect(LINK_DOWN, "disconnected");
        return;
    }
    // Taken before socketError(), whose getsockopt call could overwrite the error of the send.
    const int error = NS_CORE::GetSocketError();
    // A full socket buffer is no failure, and the buffer stays queued for the next event; a
    // pending socket error still ends the stream.
    if (error == NS_CORE::CRT_EWOULDBLOCK && socketError() == 0) return;
    disconnect(LINK_DOWN, NS_CORE::VarArgs::format("write error %d", error));
}

int TcpStreamConnection::socketError() const
{
    int value = 0;
    if (!NS_PLAT::pendingSocketError(d_socket.socket(), &value)) {
        const int err = NS_PLAT::WSAGetLastError();
        CHECKF(false, "failed running getsockopt on %s", std::to_string(d_socket.socket()));
        return err;
    }
    return value;
}

bool TcpStreamConnection::isConsistent() const
{
    const bool anyTimer = d_start_timer.isRunning() || d_connecting_timer.isRunning() || d_retry_timer.isRunning();
    const bool valid = d_socket.socket() != INVALID_SOCKET;
    const bool w = valid && d_socket.isWaitingOnWrite();
    const bool r = valid && d_socket.isWaitingOnRead();
    switch (state()) {
    case State::Up:
        if (!CHECKF(!anyTimer) || !CHECKF(valid)) return false;
        if (isPaused()) {
            if (!CHECKF(!w && !r)) return false;
        } else {
            if (!CHECKF(nextSendSize() == 0 || w)) return false;
            if (!CHECKF(receiveSpace() == 0 || r)) return false;
        }
        break;
    case State::Down:
        if (!CHECKF(!anyTimer) || !CHECKF(!w && !r)) return false;
        break;
    case State::Connecting: {
        if (!CHECKF(!d_ip.empty() && d_port != 0)) return false;
        const int active =
            int(d_start_timer.isRunning()) + int(d_connecting_timer.isRunning()) + int(d_retry_timer.isRunning());
        if (!CHECKF(active == 1)) return false;
        if (d_start_timer.isRunning() && !CHECKF(!w && !r)) return false;
        if (d_connecting_timer.isRunning() && !CHECKF(valid && w && !r)) return false;
        if (d_retry_timer.isRunning() && !CHECKF(valid && !w && !r)) return false;
        break;
    }
    }
    return ManagedStreamConnection::isConsistent();
}

} // namespace NS_COM2
