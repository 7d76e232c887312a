#pragma once
// Process-wide test configuration and the sender of assertion reports.
//
// Built once on first use from two optional files in the folder the process
// was started in: the test configuration ("settings/testing.ini", else
// "settings/testing.alt.ini") and the exclusion list ("settings/assert.exclude",
// else "assert.exclude"). The check facility asks it for the assert level, the
// exclusion list and the abort action, and hands it every failed check and
// alert. As configured, the first failure at a source position takes a stack
// trace and logs it, and failures go out as XML reports by UDP to a report
// receiver, each new one preceded by a log request to the local log collector
// (127.0.0.1 port 30008). Repeats at a known position are collected and sent
// with the next round. Without the files nothing is traced or sent.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NS_CORE {

class Udp4Socket;

class TestInterface {
public:
    enum : uint32_t { Abort = 1, Send = 2, Backtrace = 4 };

    struct Site {
        std::string file;
        int32_t line = 0;
        bool operator<(const Site& o) const { return file != o.file ? file < o.file : line < o.line; }
    };

    struct Report {
        int32_t kind = 0; // 0 assertion, 1 alert
        std::string condition;
        std::string message;
        std::string backtrace;
        int32_t level = 0;
        uint32_t total = 0; // occurrences since start
        uint32_t sent = 0;  // occurrences already reported
        int64_t utc = 0;    // first occurrence not yet reported
    };

    static constexpr uint32_t DefaultSendPort = 25000;
    static constexpr int32_t DefaultSendLogsPort = 30008;
    // Reports of known positions wait at most this long for the next round.
    static constexpr int64_t RoundSeconds = 1800;

    static TestInterface& instance();

    int32_t assertLevel() const { return d_assertLevel; }
    uint32_t actions() const { return d_actions.load(std::memory_order_relaxed); }
    const std::string& sendAddress() const { return d_sendAddress; }
    uint32_t sendPort() const { return d_sendPort; }
    const std::string& symbolServerAddress() const { return d_symbolServerAddress; }

    // True when file and line are both on the exclusion list.
    bool isExcluded(const char* file, int line) const;

    // Switching an action on also switches Abort off; Abort itself can only be switched off.
    void setAction(uint32_t bit, bool on);
    void clearAbort() { d_actions.fetch_and(~static_cast<uint32_t>(Abort), std::memory_order_relaxed); }

    // Report of a failed check (kind 0) or alert (kind 1).
    void sendAsserts(int32_t kind, const char* condition, const char* file, int32_t line, int32_t level,
                     const std::string& message);
    // Asks the local log collector for the logs around file:line.
    void requestSendLogs(const std::string& file, const std::string& line);

    // Reads the test configuration (the constructor does this once).
    void loadIni();

    // The computer's name, or "?".
    static std::string hostName();
    // The platform the program was built for.
    static std::string platformName();

    TestInterface(const TestInterface&) = delete;
    TestInterface& operator=(const TestInterface&) = delete;

private:
    TestInterface();
    ~TestInterface();
    void loadExcludes();
    void requestSendLogsLocked(const std::string& file, const std::string& line);
    void sendReports(int64_t now);
    std::string reportText(const Site& site, const Report& report) const;

    int32_t d_assertLevel = 1;
    std::string d_sendAddress;
    uint32_t d_sendPort = DefaultSendPort;
    std::string d_symbolServerAddress;
    std::atomic<uint32_t> d_actions{0};
    std::mutex d_mutex;
    std::unique_ptr<Udp4Socket> d_socket;
    std::map<Site, Report> d_reports;
    int64_t d_lastSend = -1;
    std::vector<Site> d_excludes;
    std::string d_swver;
    std::string d_server;
    std::string d_hostname;
    std::string d_buildId;
    std::string d_buildTime;
    std::string d_os;
    int32_t d_sendLogsPort = -1;
};

} // namespace NS_CORE
