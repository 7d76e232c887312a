#pragma once
// TActiveSocket: one owned socket whose readiness events go to a callback.
// Bound to the thread that owns it; detach on the old thread and attach on the
// new one move it, with its interests, to another kernel thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "core_smartsocket.h"
#include "kern_descriptorinterface.h"

namespace NS_KERN {

enum class SocketEvent : uint32_t { READ = 1, WRITE = 2, EXCEPTION = 3 };

class TActiveSocket : public DescriptorInterface {
public:
    TActiveSocket();
    ~TActiveSocket() override;

    void setFunc(std::function<void(SocketEvent)>&& func);
    void setSocket(NS_CORE::SmartSocket&& socket);
    void enable(SocketEvent e);
    void disable(SocketEvent e);
    void disableAll();
    bool isEnabled(SocketEvent e) const;
    bool isWaitingOnRead() const { return isEnabled(SocketEvent::READ); }
    bool isWaitingOnWrite() const { return isEnabled(SocketEvent::WRITE); }
    void detach();
    void attach();

    void handleDescriptor(SOCKET fd, uint32_t type) override;

    SOCKET socket() const { return d_socket; }
    bool isDetached() const { return d_saved != nullptr; }
    uint32_t ownerThread() const { return d_ownerThread; }

private:
    bool usable() const;

    std::function<void(SocketEvent)> d_func;
    SOCKET d_socket = INVALID_SOCKET;
    Descriptor d_interests;
    uint32_t d_ownerThread;
    std::unique_ptr<Descriptor> d_saved;
};

} // namespace NS_KERN
