/*
 * Ties one owned socket to a callback and lets the owning thread switch read, write and exception
 * interest on and off. A callback and then a socket are set before enable(); readiness comes back
 * through handleDescriptor. To move to another thread, the object is detached on the old one,
 * which withdraws and remembers its interests, and attached on the new one, which registers them
 * there.
 */
#include "kern_tactivesocket.h"

#include "core_assert.h"
#include "plat_process.h"

namespace NS_KERN {

TActiveSocket::TActiveSocket() : d_ownerThread(NS_PLAT::threadId()) {}

TActiveSocket::~TActiveSocket()
{
    d_saved.reset();
    if (d_socket != INVALID_SOCKET) {
        // DescriptorInterface's destructor removes the interests right after,
        // before the loop waits again.
        NS_PLAT::closesocket(d_socket);
        d_socket = INVALID_SOCKET;
    }
    d_func = nullptr;
}

// Gate for the calls that touch the thread's descriptor manager: the object must be attached and
// the caller must be on the owner thread.
bool TActiveSocket::usable() const
{
    if (!CHECKF(!isDetached())) return false;
    if (!CHECKF(d_ownerThread == NS_PLAT::threadId())) return false;
    return true;
}

void TActiveSocket::setFunc(std::function<void(SocketEvent)>&& func)
{
    if (!CHECKF(!isDetached())) return;
    d_func = std::move(func);
}

void TActiveSocket::setSocket(NS_CORE::SmartSocket&& socket)
{
    // When refused, the caller's SmartSocket has not been released and still owns the socket.
    if (!usable()) return;
    GASSERT(d_func != nullptr);
    const SOCKET old = d_socket;
    // Must run while d_socket and d_interests still describe the old socket, so that its interests
    // are withdrawn before it is closed.
    if (old != INVALID_SOCKET) disableAll();
    d_socket = socket.release();
    if (old != INVALID_SOCKET) NS_PLAT::closesocket(old);
    // The new socket starts with no interests, whatever the old one had; the caller enables them
    // again.
    d_interests = Descriptor();
    d_interests.d_fd = d_socket;
}

void TActiveSocket::enable(SocketEvent e)
{
    if (!usable()) return;
    if (!CHECKF(d_socket != INVALID_SOCKET)) return;
    switch (e) {
    case SocketEvent::READ:
        // The flag makes a repeated enable of the same event a no-op; disable() tests it the same
        // way.
        if (!d_interests.d_read) addReadDescriptor(d_interests);
        break;
    case SocketEvent::WRITE:
        if (!d_interests.d_write) addWriteDescriptor(d_interests);
        break;
    case SocketEvent::EXCEPTION:
        if (!d_interests.d_exception) addExceptionDescriptor(d_interests);
        break;
    default: CHECKF(false);
    }
}

void TActiveSocket::disable(SocketEvent e)
{
    if (!usable()) return;
    if (!CHECKF(d_socket != INVALID_SOCKET)) return;
    switch (e) {
    case SocketEvent::READ:
        if (d_interests.d_read) removeReadDescriptor(d_interests);
        break;
    case SocketEvent::WRITE:
        if (d_interests.d_write) removeWriteDescriptor(d_interests);
        break;
    case SocketEvent::EXCEPTION:
        if (d_interests.d_exception) removeExceptionDescriptor(d_interests);
        break;
    default: CHECKF(false);
    }
}

void TActiveSocket::disableAll()
{
    if (!usable()) return;
    if (!CHECKF(d_socket != INVALID_SOCKET)) return;
    if (d_interests.d_read) removeReadDescriptor(d_interests);
    if (d_interests.d_write) removeWriteDescriptor(d_interests);
    if (d_interests.d_exception) removeExceptionDescriptor(d_interests);
}

bool TActiveSocket::isEnabled(SocketEvent e) const
{
    if (!CHECKF(!isDetached())) return false;
    if (!CHECKF(d_socket != INVALID_SOCKET)) return false;
    switch (e) {
    case SocketEvent::READ: return d_interests.d_read;
    case SocketEvent::WRITE: return d_interests.d_write;
    case SocketEvent::EXCEPTION: return d_interests.d_exception;
    default: return CHECKF(false);
    }
}

void TActiveSocket::detach()
{
    GASSERT(DescriptorManager::descriptorManager() != nullptr);
    if (!CHECKF(!isDetached())) return;
    if (!CHECKF(d_ownerThread == NS_PLAT::threadId())) return;
    // Copied first, because disableAll() withdraws the very interests that attach() has to
    // restore.
    auto saved = std::make_unique<Descriptor>(d_interests);
    if (d_socket != INVALID_SOCKET) disableAll();
    // The detached state is set up only after disableAll(), whose usable() check needs this thread
    // to be the owner still.
    d_saved = std::move(saved);
    d_ownerThread = 0;
}

void TActiveSocket::attach()
{
    GASSERT(DescriptorManager::descriptorManager() != nullptr);
    if (!CHECKF(isDetached())) return;
    // The calling thread becomes the owner, which may be a different one from before detach().
    d_ownerThread = NS_PLAT::threadId();
    const Descriptor saved = *d_saved;
    d_saved.reset();
    // An object detached without a socket has nothing to register, but it is attached from here
    // on.
    if (d_socket == INVALID_SOCKET) return;
    // With read and exception saved, just those two are registered again, with the manager of the
    // new thread.
    if (saved.d_read) addReadDescriptor(d_interests);
    if (saved.d_write) addWriteDescriptor(d_interests);
    if (saved.d_exception) addExceptionDescriptor(d_interests);
}

void TActiveSocket::handleDescriptor(SOCKET, uint32_t type)
{
    if (!usable()) return;
    if (!CHECKF(d_func != nullptr)) return;
    // The cast below relies on SocketEvent sharing the values of DescriptorType, for example 2 for
    // write, so other values are turned away.
    if (!CHECKF(type >= 1 && type <= 3)) return;
    d_func(static_cast<SocketEvent>(type));
}

} // namespace NS_KERN
