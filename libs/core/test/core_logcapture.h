#pragma once
// Test helper: log lines kept in order behind a lock, with counts and searches
// over them and over the failed checks that core_checkcapture.h collects.

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_v2masterlogger.h"

namespace pwtest {

inline std::mutex& linesMutex()
{
    static std::mutex m;
    return m;
}

inline std::vector<std::string>& lines()
{
    static std::vector<std::string> s;
    return s;
}

// Keeps each line as "[TYPE] text" ("?" when the type has no name).
class LineSink : public NS_CORE::LogImpl {
public:
    void log(NS_CORE::LogType, uint32_t, const char* typeName, uint8_t, std::string_view text) override
    {
        std::lock_guard<std::mutex> lock(linesMutex());
        lines().push_back(std::string("[") + (typeName ? typeName : "?") + "] " + std::string(text));
    }
};

// Sends the log to a LineSink, once per process; true the first time.
inline bool installLineSink()
{
    static bool s_installed = false;
    if (s_installed) return false;
    NS_CORE::MasterLogger::setLogImpl(new LineSink);
    s_installed = true;
    return true;
}

// Forgets the failed checks and log lines captured so far.
inline void clearCaptures()
{
    reports().clear();
    std::lock_guard<std::mutex> lock(linesMutex());
    lines().clear();
}

inline bool hasLine(const std::string& pattern)
{
    std::regex re(pattern);
    std::lock_guard<std::mutex> lock(linesMutex());
    for (const auto& l : lines())
        if (std::regex_search(l, re)) return true;
    return false;
}

inline int countLines(const std::string& pattern)
{
    std::regex re(pattern);
    std::lock_guard<std::mutex> lock(linesMutex());
    int n = 0;
    for (const auto& l : lines())
        if (std::regex_search(l, re)) ++n;
    return n;
}

inline bool hasReport(const std::string& messagePattern)
{
    std::regex re(messagePattern);
    for (const auto& r : reports())
        if (std::regex_search(r.message, re)) return true;
    return false;
}

inline int countReports(const std::string& messagePattern)
{
    std::regex re(messagePattern);
    int n = 0;
    for (const auto& r : reports())
        if (std::regex_search(r.message, re)) ++n;
    return n;
}

inline std::string allLines()
{
    std::lock_guard<std::mutex> lock(linesMutex());
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
}

inline std::string allReports()
{
    std::string out;
    for (const auto& r : reports())
        out += r.condition + " " + r.file + ":" + std::to_string(r.line) + " '" + r.message + "'\n";
    return out;
}

} // namespace pwtest
