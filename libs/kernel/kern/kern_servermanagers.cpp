/*
 * Keeps the thread-local slots through which code finds its thread's managers, and guards timer
 * callbacks. A manager claims its slot when built and gives it up when destroyed, both on the same
 * thread. Derived timer managers go through dispatchTimer, which contains what a callback throws
 * and drops a timer whose owner answers false.
 */
#include "kern_servermanagers.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "core_assert.h"
#include "core_varargs.h"
#include "kern_dispatchguard_inline.h"
#include "kern_timerinterface.h"

namespace NS_KERN {

namespace {
thread_local TimerManager* t_timerManager = nullptr;
thread_local DescriptorManager* t_descriptorManager = nullptr;
} // namespace

TimerManager* TimerManager::timerManager()
{
    return t_timerManager;
}

TimerManager::TimerManager()
{
    // A second manager on the same thread leaves the slot to the first, and its destructor then
    // finds a foreign pointer there and leaves it alone.
    if (!CHECKF(t_timerManager == nullptr)) return;
    t_timerManager = this;
}

TimerManager::~TimerManager()
{
    if (!CHECKF(t_timerManager == this)) return;
    t_timerManager = nullptr;
}

void TimerManager::print(NS_CORE::LogType) {}

void TimerManager::display(NS_HTML::Page&, const std::string&) {}

int TimerManager::countTimers(TimerInterface*)
{
    return -1;
}

// With this default, the report of a throw falls back on the type name taken before the call.
TimerInterface* TimerManager::liveOwner(int64_t) const
{
    return nullptr;
}

void TimerManager::dispatchTimer(int64_t id, TimerInterface* owner)
{
    bool handled = true;
    // Taken before the call: the callback may delete its owner and then throw.
    const std::type_info& type = typeid(*owner);
    PW_LOG_FN_CACHED(pw_fn_);
    const bool returned = dispatchGuarded(
        CaughtException::CRIT_AND_GO_ON, pw_fn_, [&] { handled = owner->handleTimer(id); },
        [&](const char* what) {
            TimerInterface* live = liveOwner(id);
            return NS_CORE::VarArgs::format("exception from timer %d of %s: %s", id,
                                            live ? live->className() : demangledTypeName(type),
                                            what ? what : "unknown exception");
        });
    // After a throw the owner may be gone, so nothing below may touch it; the timer is not removed
    // here.
    if (!returned) return;
    if (!handled) {
        // The owner is used again on this path, so a callback that deletes its owner must answer
        // true.
        CHECKF(false, "unhandled timer %p:%s (%d)", static_cast<const void*>(owner), owner->className(), id);
        removeTimer(id, owner);
    }
}

DescriptorManager* DescriptorManager::descriptorManager()
{
    return t_descriptorManager;
}

DescriptorManager::DescriptorManager()
{
    if (!CHECKF(t_descriptorManager == nullptr)) return;
    t_descriptorManager = this;
}

DescriptorManager::~DescriptorManager()
{
    if (!CHECKF(t_descriptorManager == this)) return;
    t_descriptorManager = nullptr;
}

void DescriptorManager::display(NS_CORE::LogType) {}

const char* demangledTypeName(const std::type_info& type)
{
    static std::mutex s_mutex;
    // Never freed, and map nodes do not move on a rehash, so the returned pointers stay valid
    // until the process ends.
    static auto* s_names = new std::unordered_map<const std::type_info*, std::string>;
    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = s_names->find(&type);
    if (it != s_names->end()) return it->second.c_str();
    int status = 0;
    char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // When demangling fails the raw type name is kept instead; free() accepts the null text of
    // that case.
    std::string name = (status == 0 && text) ? std::string(text) : std::string(type.name());
    std::free(text);
    return s_names->emplace(&type, std::move(name)).first->second.c_str();
}

} // namespace NS_KERN
