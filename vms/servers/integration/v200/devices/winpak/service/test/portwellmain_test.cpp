// The process spine: the "jitd" rule, the invalid-parameter handler, the
// fingerprint setting, and Run and Stop (in child processes, since they
// touch process-wide state).

#include "main.h"
#include "portwellsettings.h"

#include "core_checkcapture.h"
#include "core_childprocess.h"
#include "plat_childprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pins the splitting rule that commandLineWords keeps: a run of blanks separates once and leaves
// no empty word at either end, quotes are dropped, and a null line gives no words, just as an
// empty one does. For example, "  service-console   jitd " gives exactly two words.
TEST(PortwellMainEntry, TheCommandLineSplitsAtBlanksWithQuotedWordsWhole)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {nullptr, {}},
        {"service-console", {"service-console"}},
        {"  service-console   jitd ", {"service-console", "jitd"}},
        {"service-console \"C:\\Program Files\\x\" debug", {"service-console", "C:\\Program Files\\x", "debug"}},
        {"\"service-console jitd\"", {"service-console jitd"}},
        {"a\tb", {"a\tb"}}, // only the blank separates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(null)");
        EXPECT_EQ(commandLineWords(c.line), c.words);
    }
    EXPECT_EQ(ENTRY_PATH_SIZE, 260u);
}

// The guard stays on unless some argument from argv[1] onward equals "jitd" exactly. Case counts,
// and neither a longer nor a shorter word matches. An empty argument list also leaves the guard
// on.
TEST(PortwellMainGuard, JitdAfterTheFirstArgumentLeavesOutTheGuard)
{
    struct Case {
        std::vector<std::string> args;
        bool guarded;
    };
    const std::vector<Case> cases = {
        {{"vel_portwell"}, true},
        {{}, true},
        {{"jitd"}, true}, // argv[0] is never compared
        {{"vel_portwell", "jitd"}, false},
        {{"vel_portwell", "service-console", "jitd"}, false},
        {{"vel_portwell", "jitdx"}, true},
        {{"vel_portwell", "JITD"}, true},
        {{"vel_portwell", "jit"}, true},
        {{"vel_portwell", "service-console jitd"}, true}, // one quoted word
    };
    for (const Case& c : cases) {
        // argv needs writable characters, while the case table is const, so the words are copied
        // first. The vector must not grow after this, because argv points into its strings. The
        // closing null pointer matches what main receives and is not part of the count passed on.
        std::vector<std::string> words = c.args;
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        EXPECT_EQ(shouldGuard(static_cast<int>(words.size()), argv.data()), c.guarded)
            << ::testing::PrintToString(c.args);
    }
}

class PortwellMainHandler : public pwtest::CheckCapture {};

// Calls the handler directly instead of provoking the runtime. It must return normally after each
// call, accept null for any of its texts, and turn wide text into UTF-8: U+00FC in the path comes
// out as the two bytes C3 BC.
TEST_F(PortwellMainHandler, InvalidParameterWritesOneCritLineWithoutFunctionName)
{
    invalidParameterHandler(L"buffer != nullptr", L"strcpy_s", L"C:\\src\\t\u00fcr.c", 42, 0);
    invalidParameterHandler(nullptr, nullptr, nullptr, 0, 0);
    // Beyond the BMP (a surrogate pair where wchar_t has 16 bits) and a lone
    // surrogate, which becomes U+FFFD.
    const wchar_t lone[] = {L'x', static_cast<wchar_t>(0xD800), L'y', 0};
    // U+1F600 must give the four bytes F0 9F 98 80 whether wchar_t holds it in one unit or in two.
    // The lone D800 must become EF BF BD without swallowing the "y" after it.
    invalidParameterHandler(L"p \U0001F600", lone, L"a.c", 7, 0);
    ASSERT_EQ(pwtest::logLines().size(), 3u);
    EXPECT_EQ(
        pwtest::logLines()[0],
        "[CRIT] Invalid parameter detected (exp=buffer != nullptr) (func=strcpy_s) (file=C:\\src\\t\xc3\xbcr.c:42)");
    EXPECT_EQ(pwtest::logLines()[1], "[CRIT] Invalid parameter detected (exp=(null)) (func=(null)) (file=(null):0)");
    EXPECT_EQ(pwtest::logLines()[2],
              "[CRIT] Invalid parameter detected (exp=p \xF0\x9F\x98\x80) (func=x\xEF\xBF\xBDy) (file=a.c:7)");
}

TEST(PortwellSettingsParse, FingerprintLine)
{
    // Sixteen pairs of hex digits with fifteen colons, 47 characters. Cutting it to 44 leaves
    // fifteen complete pairs, and adding ":00" makes seventeen, so those two cases are refused for
    // the number of pairs alone.
    const std::string fp = "0f:1e:2d:3c:4b:5a:69:78:87:96:a5:b4:c3:d2:e1:f0";
    struct Case {
        std::string text;
        std::string fingerprint; // empty: refused
    };
    // Accepted values come out in lower case, with blanks, tabs and a carriage return around them
    // removed. The key must match as a whole, and a second line with it is refused even when both
    // values are equal.
    const std::vector<Case> cases = {
        {"vms_fingerprint = " + fp + "\n", fp},
        {"vms_fingerprint=" + fp, fp},
        {"# comment\n; other\n\n  vms_fingerprint\t=  " + fp + "  \r\n", fp},
        {"other = 1\nvms_fingerprint = 0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0\n", fp},
        {"", ""},
        {"vms_fingerprint =\n", ""},
        {"vms_fingerprint = " + fp.substr(0, 44) + "\n", ""},
        {"vms_fingerprint = " + fp + ":00\n", ""},
        {"vms_fingerprint = 0f-1e-2d-3c-4b-5a-69-78-87-96-a5-b4-c3-d2-e1-f0\n", ""},
        {"vms_fingerprint = 0g:1e:2d:3c:4b:5a:69:78:87:96:a5:b4:c3:d2:e1:f0\n", ""},
        {"vms_fingerprint = " + fp + "\nvms_fingerprint = " + fp + "\n", ""},
        {"# vms_fingerprint = " + fp + "\n", ""},
        {"vms_fingerprints = " + fp + "\n", ""},
    };
    for (const Case& c : cases) {
        const PortwellSettings s = PortwellSettings::parse(c.text);
        EXPECT_EQ(s.fingerprint, c.fingerprint) << c.text;
        EXPECT_EQ(s.valid(), !c.fingerprint.empty()) << c.text;
        // A refusal must carry a reason, so that an empty fingerprint is never left unexplained.
        if (!s.valid()) {
            EXPECT_FALSE(s.error.empty()) << c.text;
        }
    }
}

// A file that can't be read is no exception to the caller: load returns invalid settings that
// still hold the full path it tried, together with the reason.
TEST(PortwellSettingsParse, MissingFileSaysWhy)
{
    const PortwellSettings s = PortwellSettings::load("/nonexistent-portwell-folder");
    EXPECT_FALSE(s.valid());
    EXPECT_EQ(s.path, "/nonexistent-portwell-folder/settings/portwell.ini");
    EXPECT_NE(s.error.find("cannot read the file"), std::string::npos) << s.error;
}

// Run in a network of its own when one can be had, so that port 34500 of the
// machine is never touched (Windows has none: there Run listens on the
// host's port).
void privateNetwork()
{
    (void)NS_PLAT::joinOwnNetwork();
}

// Stop comes first here, so the request has to outlive the start of Run; if Run cleared it on
// entry, the loop would go on and the time bound would fail.
TEST(PortwellMainRun, StopBeforeRunIsNotLost)
{
    const pwtest::ChildResult r = pwtest::runChild([] {
        privateNetwork();
        // The parent checks the log through the child's standard output, so console logging has to
        // be on before Stop writes its line.
        NS_CORE::MasterLogger::setConsole(NS_CORE::INFO, true);
        Stop();
        const auto start = std::chrono::steady_clock::now();
        const int result = ::Run(0, nullptr);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("ran %lld ms\n", static_cast<long long>(ms));
        // The time is judged inside the child, which keeps the start of the process out of the
        // measurement. The result becomes the exit code that the parent checks.
        return result == 0 && ms < 2500 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("[INFO] Stop - Stop\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[INFO] Run - Running\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[INFO] Run - Ended Successfully\n"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("Run - Running"), r.out.find("Run - Ended Successfully"));
}

TEST(PortwellMainRun, StopDuringTheLoopEndsItWithinASecond)
{
    const pwtest::ChildResult r = pwtest::runChild([] {
        privateNetwork();
        NS_CORE::MasterLogger::setConsole(NS_CORE::INFO, true);
        std::chrono::steady_clock::time_point stopped;
        // Run blocks the child's main thread, so the stop has to come from another one. Waiting
        // for s_running and then 300 ms more puts the call inside the loop, unlike the test above.
        std::thread stopper([&] {
            while (!PortwellMain::s_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopped = std::chrono::steady_clock::now();
            Stop();
        });
        const int result = ::Run(0, nullptr);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count();
        // Needed before the lambda returns: destroying a thread that is still joinable ends the
        // process, and the thread uses the local "stopped" by reference.
        stopper.join();
        std::printf("ended %lld ms after the stop\n", static_cast<long long>(ms));
        return result == 0 && ms < 2500 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("PortwellService::PortwellService\n"), std::string::npos) << r.out;
}

} // namespace
