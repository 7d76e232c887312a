#pragma once
// The process-wide master logger, its log types, the per-thread logging context
// and the statement macros every library logs through.
//
//     LOG(NS_CORE::CRIT, "text");                 // "<function> - text"
//     LOGF(NS_CORE::WARN, "x=%d", x);             // formatted, only when enabled
//     LOGW(NS_CORE::INFO, "text");                // no function name
//     LOGWF(NS_CORE::INFO, "x=%d", x);
//     LOGINST(type, "Class", instance, "method", "text");   // "Class(inst)::method - text"
//     LOGR(policy, type, "text");  LOGRF(policy, type, "x=%d", x);   // rate-limited
//
// A statement of a disabled type costs one bit test and builds no text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core_varargs.h"

namespace NS_CORE {

using LogType = uint32_t;
using LogRPolicy = uint32_t;

inline constexpr LogType LOG2STRING = 0;
inline constexpr LogType CRIT = 1;
inline constexpr LogType WARN = 2;
inline constexpr LogType INFO = 3;
inline constexpr LogType NORM = 4;
inline constexpr LogType MAX_LOG_TYPES = 1024;

// Log types of the libraries, registered in this fixed order when the logger is
// built (numbers 5 to 11). Each holds NORM (4) until registered.
struct LibraryLogTypes {
    static LogType COM_TCPCON;
    static LogType COM_PLOAD;
    static LogType COM_NWTOK;
    static LogType COM2_STRM;
    static LogType COM2_MSNGR;
    static LogType TCPIO;
    static LogType TCPPING;
};

// One record of the log-type table (a copy handed out by logTypeInfo).
struct LogTypeRecord {
    char name[16];
    char colour[6];
    uint8_t flags;
    uint8_t severity;
};

class LogImpl {
public:
    virtual ~LogImpl() = default;
    virtual void log(LogType type, uint32_t threadNumber, const char* typeName, uint8_t severity,
                     std::string_view text) = 0;
};

class DefaultLogImpl : public LogImpl {
public:
    void log(LogType, uint32_t, const char*, uint8_t, std::string_view) override {}
};

// An observer of the lines of chosen types (none is created by the service itself).
class GlobalLogObserver {
public:
    GlobalLogObserver() = default;
    virtual ~GlobalLogObserver();
    virtual void onLog(LogType type, uint32_t threadNumber, const char* typeName, std::string_view text) = 0;

    GlobalLogObserver(const GlobalLogObserver&) = delete;
    GlobalLogObserver& operator=(const GlobalLogObserver&) = delete;

    // The types it wants; set before MasterLogger::addObserver.
    std::unordered_set<uint32_t> d_types;
    bool d_inCallback = false;
};

class LogRImpl {
public:
    virtual ~LogRImpl() = default;
    virtual void log(LogRPolicy policy, LogType type, uint32_t threadNumber, const char* key,
                     const std::function<std::string()>& makeText) = 0;
};

class MasterLogger {
public:
    static MasterLogger& instance();

    static bool isEnabled(LogType type)
    {
        if (type == 0) return true;
        if (type >= MAX_LOG_TYPES) return false;
        return (s_enabled[type / 8].load(std::memory_order_relaxed) >> (type % 8)) & 1u;
    }

    static LogType registerLogType(const char* name, const std::string& colour);
    static LogType findCode(const std::string& name);
    static LogType findLogType(const char* name);
    static bool setConsole(LogType type, bool on);
    static uint8_t getSeverity(LogType type);
    static void setSeverity(LogType type, uint8_t severity);
    static void setEnabled(LogType type, bool on);
    static void setLogImpl(LogImpl* impl);
    static bool logTypeInfo(LogType type, LogTypeRecord& out);
    static void logR(LogRPolicy policy, LogType type, uint32_t threadNumber, std::string_view text);
    static void implLog(LogType type, uint32_t threadNumber, const LogTypeRecord& info, std::string_view text);
    static void addObserver(GlobalLogObserver* observer);
    static void removeObserver(GlobalLogObserver* observer);
    static void updateObserverFlags();

    // True on the thread that built the logger (the only one that may configure it).
    static bool onLoggerThread();

    MasterLogger(const MasterLogger&) = delete;
    MasterLogger& operator=(const MasterLogger&) = delete;

private:
    MasterLogger();
    friend struct MasterLoggerAccess;
    static std::atomic<uint8_t> s_enabled[MAX_LOG_TYPES / 8];
};

class ThreadLogger {
public:
    static ThreadLogger& get();

    uint32_t threadNumber() const { return d_threadNumber; }

    void log(LogType type, std::string_view function, std::string_view message);
    void log(LogType type, std::string_view function, const char* message)
    {
        log(type, function, std::string_view(message ? message : ""));
    }
    void log(LogType type, std::string_view function, const std::string& message)
    {
        log(type, function, std::string_view(message));
    }
    template <typename... Args>
    void logf(LogType type, std::string_view function, const char* format, const Args&... args)
    {
        if (!MasterLogger::isEnabled(type)) return;
        log(type, function, std::string_view(VarArgs::format(format, args...)));
    }

    void write(LogType type, std::string_view text);
    template <typename... Args>
    void writef(LogType type, const char* format, const Args&... args)
    {
        if (!MasterLogger::isEnabled(type)) return;
        write(type, VarArgs::format(format, args...));
    }

    void logInstance(LogType type, std::string_view className, std::string_view instanceName, std::string_view method,
                     std::string_view message);

    void logR(LogRPolicy policy, LogType type, std::string_view text);
    void logR(LogRPolicy policy, LogType type, const char* text)
    {
        logR(policy, type, std::string_view(text ? text : ""));
    }
    template <typename... Args>
    void logRf(LogRPolicy policy, LogType type, const char* format, const Args&... args)
    {
        if (!MasterLogger::isEnabled(type)) return;
        if (policy == 0 || type == 0) {
            write(type, VarArgs::format(format, args...));
            return;
        }
        logRKeyed(policy, type, format, [&]() { return VarArgs::format(format, args...); });
    }

private:
    ThreadLogger() = default;
    void logRKeyed(LogRPolicy policy, LogType type, const char* key, const std::function<std::string()>& makeText);
    friend struct ThreadLoggerAccess;
    uint32_t d_threadNumber = 0;
    void* d_captures = nullptr; // list of Log2String*, owned by the implementation
};

// Capture of type-0 lines of the constructing thread.
class Log2String {
public:
    Log2String();
    ~Log2String();
    Log2String(const Log2String&) = delete;
    Log2String& operator=(const Log2String&) = delete;

    const std::string& text() const { return d_text; }
    uint32_t lines() const { return d_lines; }
    uint32_t maxLines() const { return d_maxLines; }

private:
    friend struct Log2StringAccess;
    uint32_t d_maxLines = 1000;
    std::string d_text;
    uint32_t d_lines = 0;
};

// Process globals: installs a sink for the lifetime of the main function.
class Globals {
public:
    explicit Globals(std::unique_ptr<LogImpl>&& impl);
    virtual ~Globals();
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    static const std::string& appName();
    static void setAppName(std::string&& name);
};

class DefaultGlobals : public Globals {
public:
    DefaultGlobals();
};

// Function name of a log line, from the compiler's __PRETTY_FUNCTION__ text:
// return type and static/virtual dropped, cut at the argument list, a leading
// "NS_" stripped, a lambda read as its enclosing function. The result refers
// to storage that lives for the whole process.
std::string_view LogFunctionName(const char* prettyFunction);
// The class part of the same name ("COM::PayloadConnection").
std::string_view LogClassName(const char* prettyFunction);
// The text after the last path separator of s, or last when s holds none.
const char* BaseName(const char* s, const char* last);

} // namespace NS_CORE

// The function name is normalised once per call site and cached.
#define PW_LOG_FN_CACHED(var) static const std::string_view var = ::NS_CORE::LogFunctionName(__PRETTY_FUNCTION__)

#define LOG(type, msg)                                                                                                 \
    do {                                                                                                               \
        const ::NS_CORE::LogType pw_lt_ = (type);                                                                      \
        if (::NS_CORE::MasterLogger::isEnabled(pw_lt_)) [[unlikely]] {                                                 \
            PW_LOG_FN_CACHED(pw_fn_);                                                                                  \
            ::NS_CORE::ThreadLogger::get().log(pw_lt_, pw_fn_, msg);                                                   \
        }                                                                                                              \
    } while (0)

#define LOGF(type, ...)                                                                                                \
    do {                                                                                                               \
        const ::NS_CORE::LogType pw_lt_ = (type);                                                                      \
        if (::NS_CORE::MasterLogger::isEnabled(pw_lt_)) [[unlikely]] {                                                 \
            PW_LOG_FN_CACHED(pw_fn_);                                                                                  \
            ::NS_CORE::ThreadLogger::get().logf(pw_lt_, pw_fn_, __VA_ARGS__);                                          \
        }                                                                                                              \
    } while (0)

#define LOGW(type, text)                                                                                               \
    do {                                                                                                               \
        const ::NS_CORE::LogType pw_lt_ = (type);                                                                      \
        if (::NS_CORE::MasterLogger::isEnabled(pw_lt_)) [[unlikely]]                                                   \
            ::NS_CORE::ThreadLogger::get().write(pw_lt_, text);                                                        \
    } while (0)

#define LOGWF(type, ...)                                                                                               \
    do {                                                                                                               \
        const ::NS_CORE::LogType pw_lt_ = (type);                                                                      \
        if (::NS_CORE::MasterLogger::isEnabled(pw_lt_)) [[unlikely]]                                                   \
            ::NS_CORE::ThreadLogger::get().writef(pw_lt_, __VA_ARGS__);                                                \
    } while (0)

#define LOGINST(type, className, instanceName, method, msg)                                                            \
    do {                                                                                                               \
        const ::NS_CORE::LogType pw_lt_ = (type);                                                                      \
        if (::NS_CORE::MasterLogger::isEnabled(pw_lt_)) [[unlikely]]                                                   \
            ::NS_CORE::ThreadLogger::get().logInstance(pw_lt_, className, instanceName, method, msg);                  \
    } while (0)

#define LOGR(policy, type, text)                                                                                       \
    do {                                                                                                               \
        const ::NS_CORE::LogType pw_lt_ = (type);                                                                      \
        if (::NS_CORE::MasterLogger::isEnabled(pw_lt_)) [[unlikely]]                                                   \
            ::NS_CORE::ThreadLogger::get().logR(policy, pw_lt_, text);                                                 \
    } while (0)

#define LOGRF(policy, type, ...)                                                                                       \
    do {                                                                                                               \
        const ::NS_CORE::LogType pw_lt_ = (type);                                                                      \
        if (::NS_CORE::MasterLogger::isEnabled(pw_lt_)) [[unlikely]]                                                   \
            ::NS_CORE::ThreadLogger::get().logRf(policy, pw_lt_, __VA_ARGS__);                                         \
    } while (0)
