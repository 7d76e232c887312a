#pragma once
// The exception guard of every dispatch into a callback: the descriptor sets,
// the timer manager and the listener's hand-over to its owner. An exception
// escaping the callback is caught there, logged with what the caller says
// about the object, and handled by the policy the caller names, so that no
// callback can end the loop.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core_v2masterlogger.h"

namespace NS_KERN {

// What a caught exception leads to.
enum class CaughtException : uint8_t {
    // One CRIT line; the loop goes on with the next callback.
    CRIT_AND_GO_ON,
    // One WARN line; the caller then ends what the callback served (such as
    // the link whose data could not be handled).
    WARN_AND_END,
};

constexpr NS_CORE::LogType caughtLogType(CaughtException policy)
{
    return policy == CaughtException::CRIT_AND_GO_ON ? NS_CORE::CRIT : NS_CORE::WARN;
}

// Runs call(). When it throws, the line `function - text(what)` is logged at
// the policy's level, what being the exception's text, or null for an object
// that is no std::exception; text runs only for an enabled level, inside the
// handler, so it may look up again what the callback may have destroyed.
// Then caught(what) runs, whatever the level, for a caller that keeps what was
// thrown (such as a reason to pass on). Returns false when call() threw: the
// caller then does what the policy says.
template <typename Call, typename Text, typename Caught>
bool dispatchGuarded(CaughtException policy, std::string_view function, Call&& call, Text&& text, Caught&& caught)
{
    const NS_CORE::LogType type = caughtLogType(policy);
    try {
        std::forward<Call>(call)();
        return true;
    } catch (const std::exception& e) {
        if (NS_CORE::MasterLogger::isEnabled(type)) NS_CORE::ThreadLogger::get().log(type, function, text(e.what()));
        caught(e.what());
    } catch (...) {
        if (NS_CORE::MasterLogger::isEnabled(type))
            NS_CORE::ThreadLogger::get().log(type, function, text(static_cast<const char*>(nullptr)));
        caught(static_cast<const char*>(nullptr));
    }
    return false;
}

template <typename Call, typename Text>
bool dispatchGuarded(CaughtException policy, std::string_view function, Call&& call, Text&& text)
{
    return dispatchGuarded(policy, function, std::forward<Call>(call), std::forward<Text>(text), [](const char*) {});
}

} // namespace NS_KERN
