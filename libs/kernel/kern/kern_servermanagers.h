#pragma once
// The per-thread managers of the event kernel: the timer manager and the
// descriptor manager. Each thread that runs a kernel has one of each, found
// through a thread-local slot; timer and socket objects reach them there.

#include <cstdint>
#include <string>
#include <typeinfo>

#include "core_v2masterlogger.h"
#include "plat_socket.h"

namespace NS_HTML {
class Page;
}

namespace NS_KERN {

using SOCKET = NS_PLAT::SOCKET;

class TimerInterface;
class DescriptorInterface;

// Readiness types of the descriptor sets, also passed to handleDescriptor.
enum DescriptorType : uint32_t { READ_DESCRIPTOR = 1, WRITE_DESCRIPTOR = 2, EXCEPTION_DESCRIPTOR = 3 };

class TimerManager {
public:
    // The calling thread's timer manager, null when none.
    static TimerManager* timerManager();

    virtual ~TimerManager();
    virtual void print(NS_CORE::LogType type);
    virtual void display(NS_HTML::Page& page, const std::string& tableClass);
    virtual int64_t insertTimer(uint32_t ms, TimerInterface* owner) = 0;
    virtual uint32_t removeAllTimers(TimerInterface* owner) = 0;
    virtual void removeTimer(int64_t id, TimerInterface* owner) = 0;
    virtual int countTimers(TimerInterface* owner);

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

protected:
    TimerManager();

    // Calls the owner's handleTimer. A false answer is reported and the timer
    // removed; an exception is caught, logged with the owner's class and the
    // timer treated as handled. The owner is looked up again after a throw
    // (liveOwner), since the callback may have deleted it.
    void dispatchTimer(int64_t id, TimerInterface* owner);
    // The owner of id when it is still registered, else null.
    virtual TimerInterface* liveOwner(int64_t id) const;
};

class DescriptorManager {
public:
    // The calling thread's descriptor manager, null when none.
    static DescriptorManager* descriptorManager();

    virtual ~DescriptorManager();
    virtual void display(NS_CORE::LogType type);
    virtual void addWriteDescriptor(SOCKET fd, DescriptorInterface* notifier) = 0;
    virtual void removeWriteDescriptor(SOCKET fd, DescriptorInterface* notifier) = 0;
    virtual void addReadDescriptor(SOCKET fd, DescriptorInterface* notifier) = 0;
    virtual void removeReadDescriptor(SOCKET fd, DescriptorInterface* notifier) = 0;
    virtual void addExceptionDescriptor(SOCKET fd, DescriptorInterface* notifier) = 0;
    virtual void removeExceptionDescriptor(SOCKET fd, DescriptorInterface* notifier) = 0;
    virtual void removeAll(DescriptorInterface* notifier) = 0;
    virtual void disableDispatch() = 0;
    virtual void enableDispatch() = 0;

    DescriptorManager(const DescriptorManager&) = delete;
    DescriptorManager& operator=(const DescriptorManager&) = delete;

protected:
    DescriptorManager();
};

// The demangled name of a dynamic type ("NS_KERN::DeleteLater"), kept for the
// life of the process.
const char* demangledTypeName(const std::type_info& type);

} // namespace NS_KERN
