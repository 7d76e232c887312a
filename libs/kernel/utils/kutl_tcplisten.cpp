#include "kutl_tcplisten.h"

#include <string>

#include "core_assert.h"
#include "core_smartsocket.h"
#include "core_socketfunctions.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "kern_dispatchguard_inline.h"
#include "plat_socket.h"

namespace NS_KUTL {

using NS_CORE::CRIT;
using NS_CORE::INFO;
using NS_CORE::LibraryLogTypes;
using NS_CORE::NORM;
using NS_CORE::WARN;

namespace {

// Rate-limit policy of persistent accept errors: at most one line a minute.
constexpr NS_CORE::LogRPolicy ACCEPT_ERROR_POLICY = 6;

// The retry timer is named after its position in this file.
const char* retryTimerName()
{
    return PW_SITE_LINE;
}

// Pauses of accepting while descriptors or buffers run out: 100 ms, doubling
// up to one second, so that a freed descriptor is used soon and a lasting
// shortage costs a few loop passes a second.
const char* pauseTimerName()
{
    return PW_SITE_LINE;
}
constexpr int64_t PAUSE_MIN_MS = 100;
constexpr int64_t PAUSE_MAX_MS = 1000;

// Accept errors that last until a descriptor or buffer frees: the listening
// socket stays readable meanwhile.
bool isResourceShortage(int error)
{
    return error == NS_CORE::CRT_EMFILE || error == NS_CORE::CRT_ENOBUFS;
}

} // namespace

TcpListen::TcpListen(TcpListenOwner* owner)
    : d_owner(owner), d_retryTimer(retryTimerName(), 1000, 60000, 2.0),
      d_pauseTimer(pauseTimerName(), PAUSE_MIN_MS, PAUSE_MAX_MS, 2.0)
{
    d_retryTimer.setCallback([this] { retry(); });
    d_pauseTimer.setCallback([this] { resumeAccepting(); });
}

TcpListen::~TcpListen()
{
    d_retryTimer.setCallback(nullptr);
    d_pauseTimer.setCallback(nullptr);
    if (d_socket != INVALID_SOCKET) {
        if (!d_acceptPaused && NS_KERN::DescriptorManager::descriptorManager()) removeReadDescriptor(d_socket);
        NS_PLAT::closesocket(d_socket);
        d_socket = INVALID_SOCKET;
    }
}

uint32_t TcpListen::boundPort() const
{
    if (d_socket == INVALID_SOCKET) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(d_socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

void TcpListen::listen(uint32_t port, uint32_t address)
{
    if (!CHECKF(d_socket == INVALID_SOCKET)) return;
    d_retryCount = 0;
    if (listenImpl(port, address)) return;
    d_port = port;
    d_address = address;
    d_retryTimer.start();
}

bool TcpListen::listenImpl(uint32_t port, uint32_t address)
{
    const std::string ip = NS_CORE::IpToString(address);
    LOGF(LibraryLogTypes::TCPIO, "(%d,%s)", port, ip);
    if (!CHECKF(d_socket == INVALID_SOCKET, "(%d,%s) - descriptor already in use", port, ip)) return false;
    // Non-blocking, so that a connection reset before accept never holds the
    // loop; SO_REUSEADDR allows rebinding over connections in TIME_WAIT.
    // Sockets of the platform layer are created close-on-exec.
    NS_CORE::SmartSocket s;
    if (!s.create(SOCK_STREAM, NS_CORE::SmartSocket::NON_BLOCKING | NS_CORE::SmartSocket::REUSE_ADDRESS)) {
        LOGF(CRIT, "(%d,%s) - failed creating socket", port, ip);
        return false;
    }
    LOGW(LibraryLogTypes::TCPIO, " - binding");
    if (!s.handleBindToPort(static_cast<int>(port), address)) {
        LOGF(CRIT, "(%d,%s) - failed binding socket", port, ip);
        return false;
    }
    LOGWF(LibraryLogTypes::TCPIO, " - listening (%d concurrent)", d_backlog);
    if (::listen(s.get(), static_cast<int>(d_backlog)) != 0) {
        LOGF(CRIT, "(%d,%s) - failed listening", port, ip);
        return false;
    }
    d_socket = s.release();
    addReadDescriptor(d_socket);
    d_port = port;
    d_address = address;
    return true;
}

void TcpListen::retry()
{
    ++d_retryCount;
    const std::string ip = NS_CORE::IpToString(d_address);
    LOGF(NORM, "(%u) - port=%d, ip=%s", d_retryCount, d_port, ip);
    if (!CHECKF(static_cast<int32_t>(d_port) > 0)) return;
    if (!CHECKF(d_socket == INVALID_SOCKET)) return;
    if (!listenImpl(d_port, d_address)) {
        d_retryTimer.start();
        return;
    }
    LOGF(INFO, "success listening on port %u (%s) after %u retries", d_port, ip, d_retryCount);
}

void TcpListen::handleDescriptor(NS_KERN::SOCKET fd, uint32_t type)
{
    if (!CHECKF(fd == d_socket)) return;
    if (!CHECKF(type == NS_KERN::READ_DESCRIPTOR)) return;
    LOGF(LibraryLogTypes::TCPIO, "(port=%d)", d_port);
    sockaddr_in peer{};
    int length = static_cast<int>(sizeof(peer));
    NS_CORE::SmartSocket accepted = NS_CORE::Accept(d_socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (!accepted.isValid()) {
        const int error = NS_CORE::GetSocketError();
        // Nothing waiting after all (the peer gave up, or a reset came first:
        // Linux reports a connection reset before its accept as aborted,
        // Winsock as reset, and wine as no longer connected).
        if (error == NS_CORE::CRT_EWOULDBLOCK || error == NS_CORE::CRT_ECONNABORTED ||
            error == NS_CORE::CRT_ECONNRESET || error == NS_CORE::CRT_ENOTCONN || error == NS_CORE::CRT_EINTR)
            return;
        // A lasting condition (out of descriptors or buffers) would come back
        // on every pass.
        LOGRF(ACCEPT_ERROR_POLICY, WARN, "error accepting socket on port %d (%d:%s)", d_port, error,
              NS_CORE::SocketErrorText(error));
        if (isResourceShortage(error)) pauseAccepting();
        return;
    }
    // The next shortage starts again with the shortest pause.
    d_pauseTimer.reset();
    CHECKF(accepted.get() != 0, "TcpListen::acceptonSocket - new_socket == 0 !!");
    if (!d_owner) {
        handleNoOwner();
        return; // the accepted socket closes here
    }
    const NS_KERN::SOCKET socket = accepted.release();
    PW_LOG_FN_CACHED(pw_fn_);
    const bool taken = NS_KERN::dispatchGuarded(
        NS_KERN::CaughtException::CRIT_AND_GO_ON, pw_fn_,
        [&] { d_owner->handleSocketAvailable(this, socket, reinterpret_cast<const sockaddr*>(&peer), 16); },
        [&](const char* what) {
            return what ? NS_CORE::VarArgs::format("owner failed taking socket %d on port %d: %s", socket, d_port, what)
                        : NS_CORE::VarArgs::format("owner failed taking socket %d on port %d", socket, d_port);
        });
    // An owner that threw did not take the socket.
    if (!taken) NS_PLAT::closesocket(socket);
}

void TcpListen::handleNoOwner()
{
    CHECKF(false);
}

void TcpListen::pauseAccepting()
{
    if (d_acceptPaused) return;
    removeReadDescriptor(d_socket);
    d_acceptPaused = true;
    d_pauseTimer.start();
}

void TcpListen::resumeAccepting()
{
    if (!d_acceptPaused) return;
    d_acceptPaused = false;
    if (d_socket != INVALID_SOCKET) addReadDescriptor(d_socket);
}

} // namespace NS_KUTL
