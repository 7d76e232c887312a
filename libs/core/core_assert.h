#pragma once
// Check facility: CHECKF (always reported, level 0) and GASSERT (reported only
// at assert level 1, condition not even evaluated below it). Both are
// expressions that yield true when the condition holds; on failure the message
// is built, the process-wide failure handler is called, and when it answers
// "stop" the process ends abnormally at the site. Otherwise the expression
// yields false and the site goes on with its own recovery:
//
//     if (!CHECKF(n <= size(), "n=%zu", n)) throw std::out_of_range("GConstBuf:dataAt");
//
// The file reported is the source file's base name without extension
// ("kutl_tcplisten"), the line the real line.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core_sitename.h"
#include "core_varargs.h"

namespace NS_CORE {

class Assert {
public:
    using FailureHandler = bool (*)(const char* condition, const char* file, int line, int level,
                                    const std::string& message);

    // Calls the handler when level <= assert level; its answer, else false.
    static bool fail(const char* condition, const char* file, int line, int level, const std::string& message);
    static bool fail(const char* condition, const char* file, int line, int level, const char* message)
    {
        return fail(condition, file, line, level, std::string(message ? message : ""));
    }
    static bool fail(const char* condition, const char* file, int line, int level, int message)
    {
        return fail(condition, file, line, level, std::to_string(message));
    }
    static bool fail(const char* condition, const char* file, int line, int level, unsigned message)
    {
        return fail(condition, file, line, level, std::to_string(message));
    }
    static bool fail(const char* condition, const char* file, int line, int level, uint64_t message)
    {
        return fail(condition, file, line, level, std::to_string(message));
    }

    static void setAssertLevel(int level);
    static int assertLevel() { return s_assertLevel.load(std::memory_order_relaxed); }

    // Installs the plain handler failStderr (end of the main function).
    static void setFailureHandler();
    // Installs any handler (tests, and restoring failDefault).
    static void setFailureHandler(FailureHandler handler);
    static FailureHandler failureHandler();

    static bool failDefault(const char* condition, const char* file, int line, int level, const std::string& message);
    static bool alertDefault(const char* condition, const char* file, int line, int level, const std::string& message);
    static bool failStderr(const char* condition, const char* file, int line, int level, const std::string& message);

    // Clears the test interface's abort setting: failDefault answers false from then on.
    static void clearAbort();

    // Soft report: one WARN line "Log at file:line ...", never stops, never throws.
    static void logAt(const void* source, const char* file, int line, std::string_view condition,
                      std::string_view message);

    // Ends the process abnormally after a handler answered "stop".
    [[noreturn]] static void stop();

    // Message texts of the statement forms.
    static std::string message() { return std::string(); }
    static std::string message(const std::string& s) { return s; }
    static std::string message(std::string_view s) { return std::string(s); }
    static std::string message(const char* s) { return s ? std::string(s) : std::string(); }
    static std::string message(int v) { return std::to_string(v); }
    static std::string message(unsigned v) { return std::to_string(v); }
    static std::string message(uint64_t v) { return std::to_string(v); }
    template <typename A, typename B, typename... Rest>
    static std::string message(const char* format, const A& a, const B& b, const Rest&... rest)
    {
        return VarArgs::format(format, a, b, rest...);
    }
    template <typename A>
    static std::string message(const char* format, const A& a)
    {
        return VarArgs::format(format, a);
    }

    // The failure path of CHECKF/GASSERT; kept out of line so sites stay small.
    static bool failed(const char* condition, const char* file, int line, int level, const std::string& message)
    {
        if (fail(condition, file, line, level, message)) stop();
        return false;
    }

private:
    static std::atomic<int> s_assertLevel;
};

} // namespace NS_CORE

#define CHECKF(cond, ...)                                                                                              \
    (static_cast<bool>(cond)                                                                                           \
         ? true                                                                                                        \
         : ::NS_CORE::Assert::failed("CHECKF", PW_SITE_FILE, __LINE__, 0, ::NS_CORE::Assert::message(__VA_ARGS__)))

#define GASSERT(cond, ...)                                                                                             \
    (::NS_CORE::Assert::assertLevel() < 1 || static_cast<bool>(cond)                                                   \
         ? true                                                                                                        \
         : ::NS_CORE::Assert::failed(#cond, PW_SITE_FILE, __LINE__, 1, ::NS_CORE::Assert::message(__VA_ARGS__)))

#define LOGAT() ::NS_CORE::Assert::logAt(nullptr, PW_SITE_FILE, __LINE__, {}, {})
