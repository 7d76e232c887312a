/*
 * Collects failed checks and log lines in two process-wide vectors, which a test reads back after
 * running the code under test. SetUp installs the handler and the sink and then empties both
 * vectors, so a derived fixture with its own SetUp has to call this one. The handler stays in
 * place after the test ends; TearDown empties just the reports.
 */
#pragma once
// Test helper: collects failed checks (and optionally log lines) instead of
// letting the default handler report them.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_v2masterlogger.h"

namespace pwtest {

struct Report {
    std::string condition;
    std::string file;
    int line;
    int level;
    std::string message;
};

inline std::vector<Report>& reports()
{
    static std::vector<Report> s_reports;
    return s_reports;
}

inline bool captureHandler(const char* condition, const char* file, int line, int level, const std::string& message)
{
    // A null pointer becomes "", because building a std::string from null is undefined.
    reports().push_back({condition ? condition : "", file ? file : "", line, level, message});
    return false; // go on
}

inline std::vector<std::string>& logLines()
{
    static std::vector<std::string> s_lines;
    return s_lines;
}

class CaptureSink : public NS_CORE::LogImpl {
public:
    void log(NS_CORE::LogType type, uint32_t, const char* typeName, uint8_t, std::string_view text) override
    {
        // The lock covers appends from several threads; a test reading logLines() takes no lock,
        // so its logging threads must have finished.
        std::lock_guard<std::mutex> lock(d_mutex);
        logLines().push_back(std::string("[") + (typeName ? typeName : std::to_string(type).c_str()) + "] " +
                             std::string(text));
    }

private:
    std::mutex d_mutex;
};

// Installs the capture handler (and sink) for the test's lifetime.
class CheckCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The static flag limits installation to the first SetUp in the process; later tests share
        // that sink.
        static bool s_sinkInstalled = false;
        if (!s_sinkInstalled) {
            NS_CORE::MasterLogger::setLogImpl(new CaptureSink);
            s_sinkInstalled = true;
        }
        NS_CORE::Assert::setFailureHandler(&captureHandler);
        NS_CORE::Assert::setAssertLevel(1);
        reports().clear();
        logLines().clear();
    }
    void TearDown() override { reports().clear(); }

    static size_t count() { return reports().size(); }
    static std::string lastMessage() { return reports().empty() ? std::string("<none>") : reports().back().message; }
    static std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (const auto& r : reports()) out.push_back(r.message);
        return out;
    }
};

} // namespace pwtest
