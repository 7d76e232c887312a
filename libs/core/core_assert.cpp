#include "core_assert.h"

#include <cstdio>
#include <cstdlib>

#include "core_testinterface.h"
#include "core_v2masterlogger.h"

namespace NS_CORE {

std::atomic<int> Assert::s_assertLevel{1};

namespace {

std::atomic<Assert::FailureHandler> s_handler{&Assert::failDefault};

thread_local bool t_inFailDefault = false;
thread_local bool t_inAlertDefault = false;

// Lowers a per-thread flag on every way out.
struct FlagGuard {
    // The destructor stores false rather than the earlier value, so a guard may be built only
    // after the flag was tested and found down.
    bool& flag;
    explicit FlagGuard(bool& f) : flag(f) { flag = true; }
    ~FlagGuard() { flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;
};

void writeCrit(const std::string& text)
{
    ThreadLogger::get().write(CRIT, text);
}

} // namespace

bool Assert::fail(const char* condition, const char* file, int line, int level, const std::string& message)
{
    // At level 0 a CHECKF (level 0) still passes, since 0 > 0 is false, while a level 1 failure
    // ends here.
    if (level > assertLevel()) return false;
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // the handler in between.
    FailureHandler handler = s_handler.load(std::memory_order_relaxed);
    if (!handler) return false;
    return handler(condition, file, line, level, message);
}

void Assert::setAssertLevel(int level)
{
    // Clamps to 0..1: 5 becomes 1, -3 becomes 0.
    if (level < 0) level = 0;
    if (level > 1) level = 1;
    s_assertLevel.store(level, std::memory_order_relaxed);
}

void Assert::setFailureHandler()
{
    s_handler.store(&Assert::failStderr, std::memory_order_relaxed);
}

void Assert::setFailureHandler(FailureHandler handler)
{
    s_handler.store(handler, std::memory_order_relaxed);
}

Assert::FailureHandler Assert::failureHandler()
{
    return s_handler.load(std::memory_order_relaxed);
}

bool Assert::failDefault(const char* condition, const char* file, int line, int level, const std::string& message)
{
    if (!file) file = "";
    if (!condition) {
        if (MasterLogger::isEnabled(CRIT)) writeCrit(VarArgs::format("ERROR!! ASSERT failed at %s:%d", file, line));
        return false;
    }
    if (t_inFailDefault) {
        std::fputs("Assert:failDefault - recursive call\n", stderr);
        std::fflush(stderr);
        return false;
    }
    FlagGuard guard(t_inFailDefault);
    TestInterface& ti = TestInterface::instance();
    if (ti.isExcluded(file, line)) {
        if (MasterLogger::isEnabled(CRIT)) {
            if (!message.empty())
                writeCrit(VarArgs::format("EXCLUDED_ASSERT failed at %s:%d (%s) (%s)", file, line, condition, message));
            else
                writeCrit(VarArgs::format("EXCLUDED_ASSERT failed at %s:%d (%s)", file, line, condition));
        }
        return false;
    }
    if (MasterLogger::isEnabled(CRIT))
        writeCrit(VarArgs::format("GASSERT failed at %s:%d (%s) (%s)", file, line, condition, message));
    ti.sendAsserts(0, condition, file, line, level, message);
    return (ti.actions() & TestInterface::Abort) != 0;
}

bool Assert::alertDefault(const char* condition, const char* file, int line, int level, const std::string& message)
{
    if (!file) file = "";
    if (!condition) condition = "";
    // Has its own flag, so an alert raised inside failDefault is still reported.
    if (t_inAlertDefault) {
        std::fputs("Assert:alertDefault - recursive call\n", stderr);
        std::fflush(stderr);
        return false;
    }
    FlagGuard guard(t_inAlertDefault);
    if (MasterLogger::isEnabled(CRIT)) {
        if (!message.empty())
            writeCrit(VarArgs::format("GALERT at %s:%d (%s) (%s)", file, line, condition, message));
        else
            writeCrit(VarArgs::format("GALERT at %s:%d (%s)", file, line, condition));
    }
    TestInterface& ti = TestInterface::instance();
    ti.sendAsserts(1, condition, file, line, level, message);
    return (ti.actions() & TestInterface::Abort) != 0;
}

bool Assert::failStderr(const char*, const char* file, int line, int, const std::string& message)
{
    std::string text = VarArgs::format("GASSERT failed at %s:%d (%s)\n", file ? file : "", line, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return false;
}

void Assert::clearAbort()
{
    TestInterface::instance().clearAbort();
}

void Assert::logAt(const void*, const char* file, int line, std::string_view condition, std::string_view message)
{
    if (!MasterLogger::isEnabled(WARN)) return;
    if (!file) file = "";
    std::string text;
    if (condition.empty() && message.empty())
        text = VarArgs::format("Log at %s:%d", file, line);
    else if (condition.empty())
        text = VarArgs::format("Log at %s:%d - %s", file, line, message);
    else if (message.empty())
        text = VarArgs::format("Log at %s:%d (%s)", file, line, condition);
    else
        text = VarArgs::format("Log at %s:%d (%s) - %s", file, line, condition, message);
    ThreadLogger::get().write(WARN, text);
}

void Assert::stop()
{
    // abort() need not flush stdio buffers, so pending output could be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

} // namespace NS_CORE
