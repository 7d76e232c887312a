// Test configuration, exclusion list and assertion reports. The configuration
// is read once per process from the folder it starts in, so every case runs a
// fresh copy of this program in a folder of its own (and, where it receives
// the reports on the fixed log-collector port, in a network namespace of its
// own when the system allows one; on Windows those cases share the host's
// ports, and the build file runs them one at a time).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_readfile.h"
#include "core_assert.h"
#include "core_datetime.h"
#include "core_tempdir.h"
#include "core_testinterface.h"
#include "core_v2masterlogger.h"
#include "plat_childprocess.h"
#include "plat_process.h"
#include "plat_socket.h"

namespace {

using NS_CORE::TestInterface;

// Differs from the default port 25000 that the settings cases show, so a report arriving here
// proves that send_port was read from the file.
constexpr int kReportPort = 25123;

// The failing sites; their lines go into the exclusion list, so each check
// and the constant that names its line share one line.
// clang-format off
bool failFirst() { return GASSERT(1 == 2, "first <site>"); } constexpr int kFirstLine = __LINE__;
// Function and constant must share one source line, because __LINE__ has to give the number that
// the assertion reports. The message has a character that XML must escape.
bool failSecond() { return GASSERT(2 == 3, "second & site"); } constexpr int kSecondLine = __LINE__;
// clang-format on

// ---- the helper side, run in a copy of this program ----

class StdoutSink : public NS_CORE::LogImpl {
public:
    // Writes one line per message and accepts a null type name, which becomes empty brackets.
    void log(NS_CORE::LogType, uint32_t, const char* typeName, uint8_t, std::string_view text) override
    {
        std::string line = std::string("[") + (typeName ? typeName : "") + "] " + std::string(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Standard output is a pipe here and would be held back in a buffer. Flushing keeps these
        // lines in order with what the process writes to standard error, which goes to the same
        // pipe.
        std::fflush(stdout);
    }
};

SOCKET bindUdp(int port)
{
    const SOCKET s = NS_PLAT::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (NS_PLAT::setSocketNonBlocking(s, true) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(sizeof(a))) != 0) {
        NS_PLAT::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Loopback datagrams are queued by the time sendto returns: drain without waiting.
void drain(SOCKET s, const std::string& prefix, int& seq)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = NS_PLAT::recvSocket(s, buf, sizeof(buf), 0);
        if (n < 0) return;
        std::ofstream(prefix + "-" + std::to_string(seq++) + ".bin", std::ios::binary).write(buf, n);
    }
}

TEST(TestInterfaceHelper, DISABLED_Scenario)
{
    const char* scenario = std::getenv("PW_TI_SCENARIO");
    ASSERT_NE(scenario, nullptr);
    const std::string s = scenario;
    TestInterface& ti = TestInterface::instance();

    if (s == "settings") {
        NS_CORE::MasterLogger::setLogImpl(new StdoutSink);
        ti.loadIni(); // again, now that its lines can be seen
        std::printf("address=%s port=%u level=%d actions=%u\n", ti.sendAddress().c_str(), ti.sendPort(),
                    ti.assertLevel(), ti.actions());
        std::printf("answer=%d\n", NS_CORE::Assert::failDefault("c", "f", 1, 1, "m") ? 1 : 0);
        return;
    }
    if (s == "backtrace") {
        failFirst();
        failFirst();
        return;
    }

    const SOCKET logs = bindUdp(30008);
    const SOCKET reports = bindUdp(kReportPort);
    if (logs == INVALID_SOCKET || reports == INVALID_SOCKET) {
        std::printf("cannot bind\n");
        return;
    }
    int seqLogs = 0, seqReports = 0;
    const auto step = [&](const char* name) {
        drain(logs, std::string(name) + "-logs", seqLogs);
        drain(reports, std::string(name) + "-report", seqReports);
        seqLogs = seqReports = 0;
    };
    failFirst();
    step("step1");
    failFirst();
    step("step2");
    failSecond();
    step("step3");
    NS_PLAT::closesocket(logs);
    NS_PLAT::closesocket(reports);
    std::printf("done\n");
}

// ---- the test side ----

using coretest::readFile;

bool exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string localDate(int daysAgo)
{
    const time_t t = std::time(nullptr) - static_cast<time_t>(daysAgo) * 86400;
    const tm local = NS_CORE::LocalTm(t);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d", &local);
    return buf;
}

// The program's file name as the reports give it.
const std::string kServer = "core_testinterface_test" PORTWELL_EXE_SUFFIX;

class TestInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = coretest::makeTempDir("/tmp/pw-testif-");
        ASSERT_FALSE(d_dir.empty());
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::create_directories(d_dir + "/settings", ec)) << ec.message();
    }

    void write(const std::string& name, const std::string& text) { std::ofstream(d_dir + "/" + name) << text; }

    // Runs the helper in the test folder; its standard output and error.
    std::string run(const std::string& scenario, bool isolated)
    {
        NS_PLAT::ProgramStart start;
        start.program = NS_PLAT::executablePath();
        start.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=TestInterfaceHelper.DISABLED_Scenario"};
        start.folder = d_dir;
        start.environment = {{"PW_TI_SCENARIO", scenario}};
        start.ownNetwork = isolated;
        const NS_PLAT::ChildRun r = NS_PLAT::runProgram(start);
        d_status = r.status;
        return r.out;
    }

    void configureSending()
    {
        // A key and its value are separated by a space, without an equals sign.
        write("settings/testing.ini", "[general]\nsend_address 127.0.0.1\nsend_port " + std::to_string(kReportPort) +
                                          "\n[assert]\nsend true\n");
    }

    // The XML of a datagram checked by xmllint; the text.
    std::string xmlOf(const std::string& file, size_t skip)
    {
        const std::string data = readFile(d_dir + "/" + file);
        EXPECT_GT(data.size(), skip) << file;
        const std::string xml = data.size() > skip ? data.substr(skip) : std::string();
        const std::string path = d_dir + "/" + file + ".xml";
        std::ofstream(path, std::ios::binary) << xml;
        // Where the build host's xmllint cannot run (from a Windows program),
        // the texts compared by the callers stand alone.
        std::string lint;
        int rc = -1;
        if (NS_PLAT::runHostCommand("xmllint --noout '" + path + "' 2>&1", lint, rc)) {
            EXPECT_EQ(rc, 0) << xml << lint;
        }
        return xml;
    }

    void expectLogRequest(const std::string& file, int line)
    {
        const std::string data = readFile(d_dir + "/" + file);
        ASSERT_GE(data.size(), 43u) << file;
        EXPECT_EQ(data.substr(0, 4), std::string("\xD0\xC0\xB0\xA0", 4));
        EXPECT_EQ(data.substr(4, 39), std::string(39, '\0'));
        const std::string xml = xmlOf(file, 43);
        EXPECT_EQ(xml,
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sendlogs>\n  <file>core_testinterface_test</file>\n"
                  "  <line>" +
                      std::to_string(line) + "</line>\n  <server>" + kServer + "</server>\n</sendlogs>");
    }

    void expectReport(const std::string& file, int line, const char* message, int count, int total)
    {
        const std::string xml = xmlOf(file, 0);
        EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<assert>\n  <type>ASSERT</type>  <file>"
                            "core_testinterface_test</file>\n",
                            0),
                  0u)
            << xml;
        EXPECT_NE(xml.find("  <line>" + std::to_string(line) + "</line>\n"), std::string::npos) << xml;
        EXPECT_NE(
            xml.find("<message>" + std::string(message) + "</message>  <backtrace></backtrace>  <level>1</level>\n"),
            std::string::npos)
            << xml;
        EXPECT_NE(xml.find("  <count>" + std::to_string(count) + "</count>\n  <total>" + std::to_string(total) +
                           "</total>\n"),
                  std::string::npos)
            << xml;
        const std::string os = TestInterface::platformName();
        EXPECT_TRUE(os == "linux_x86_64" || os == "win_x86_64") << os;
        EXPECT_NE(xml.find("  <os>" + os + "</os>\n"), std::string::npos) << xml;
        EXPECT_NE(xml.find("  <server>" + kServer + "</server>\n"), std::string::npos) << xml;
        EXPECT_TRUE(std::regex_search(xml, std::regex("  <build_id>\\d{6}-\\d{6}</build_id>\n"))) << xml;
        EXPECT_NE(xml.find("  <action>continue</action>\n</assert>"), std::string::npos) << xml;
        EXPECT_EQ(xml.back(), '>');
    }

    std::string d_dir;
    int d_status = -1;
};

TEST_F(TestInterfaceTest, ReportRounds)
{
    configureSending();
    const std::string out = run("reports", true);
    // Without a namespace another process may hold the fixed ports. That says nothing about the
    // code under test, so the test is skipped.
    if (out.find("cannot bind") != std::string::npos) GTEST_SKIP() << "report ports are taken: " << out;
    ASSERT_NE(out.find("done"), std::string::npos) << out;

    // First failure at a site: the log request and one report.
    expectLogRequest("step1-logs-0.bin", kFirstLine);
    expectReport("step1-report-0.bin", kFirstLine, "first &lt;site&gt;", 1, 1);
    EXPECT_FALSE(exists(d_dir + "/step1-logs-1.bin"));
    EXPECT_FALSE(exists(d_dir + "/step1-report-1.bin"));
    // A repeat within the round: only the log request.
    expectLogRequest("step2-logs-0.bin", kFirstLine);
    EXPECT_FALSE(exists(d_dir + "/step2-report-0.bin"));
    // A new site: its log request and both reports in site order.
    expectLogRequest("step3-logs-0.bin", kSecondLine);
    EXPECT_FALSE(exists(d_dir + "/step3-logs-1.bin"));
    // The repeat in step 2 was held back and goes out now, together with the new site. Hence a
    // count of 1 since the last report but a total of 2 for the first site, while the second site
    // has 1 and 1.
    expectReport("step3-report-0.bin", kFirstLine, "first &lt;site&gt;", 1, 2);
    expectReport("step3-report-1.bin", kSecondLine, "second &amp; site", 1, 1);
    EXPECT_FALSE(exists(d_dir + "/step3-report-2.bin"));
}

TEST_F(TestInterfaceTest, WithoutConfigurationNothingIsSent)
{
    const std::string out = run("reports", true);
    if (out.find("cannot bind") != std::string::npos) GTEST_SKIP() << "report ports are taken: " << out;
    ASSERT_NE(out.find("done"), std::string::npos) << out;
    // The sockets are bound and the assertions do fail, so a missing file means that nothing was
    // sent and not that nobody listened.
    for (const char* f : {"step1-logs-0.bin", "step1-report-0.bin", "step3-logs-0.bin", "step3-report-0.bin"})
        EXPECT_FALSE(exists(d_dir + "/" + f)) << f;
    EXPECT_EQ(out.find("Backtrace"), std::string::npos);
}

TEST_F(TestInterfaceTest, ExclusionHoldsOnlyNearItsDate)
{
    configureSending();
    write("settings/assert.exclude", "# file line date\ncore_testinterface_test " + std::to_string(kFirstLine) + " " +
                                         localDate(1) + "\ncore_testinterface_test " + std::to_string(kSecondLine) +
                                         " " + localDate(10) + "\n");
    const std::string out = run("reports", true);
    if (out.find("cannot bind") != std::string::npos) GTEST_SKIP() << "report ports are taken: " << out;
    ASSERT_NE(out.find("done"), std::string::npos) << out;
    EXPECT_NE(out.find("EXCLUDED_ASSERT failed at core_testinterface_test:" + std::to_string(kFirstLine) +
                       " (1 == 2) (first <site>)"),
              std::string::npos)
        << out;
    EXPECT_FALSE(exists(d_dir + "/step1-logs-0.bin"));
    EXPECT_FALSE(exists(d_dir + "/step1-report-0.bin"));
    EXPECT_NE(out.find("GASSERT failed at core_testinterface_test:" + std::to_string(kSecondLine)), std::string::npos);
    expectLogRequest("step3-logs-0.bin", kSecondLine);
    expectReport("step3-report-0.bin", kSecondLine, "second &amp; site", 1, 1);
}

TEST_F(TestInterfaceTest, BacktraceWithoutSendingIsLoggedOnce)
{
    write("settings/testing.ini", "[assert]\nbacktrace true\nsend false\n");
    const std::string out = run("backtrace", false);
    // The time the trace took, in any of the duration texts (a slow symbol
    // load, such as wine's first, takes over a second).
    const std::regex header("Backtrace START -+ (\\d+ms|\\d+\\.\\d+s|\\d+m, \\d\\ds) --\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, header)) << out;
    EXPECT_EQ(m.str().size(), 61u); // 60 and the line end
    EXPECT_NE(out.find("#01 in "), std::string::npos) << out;
    const std::string end = "Backtrace END ----------------------------------------------";
    const size_t first = out.find(end);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(end, first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("Backtrace START", m.position() + 1), std::string::npos) << out;
}

TEST_F(TestInterfaceTest, SettingsAndTheirLines)
{
    const struct {
        const char* what;
        std::string ini;
        std::string expected; // the settings line
        std::vector<std::string> lines;
    } cases[] = {
        {"defaults", "", "address= port=25000 level=1 actions=0", {}},
        {"ports", "[general]\nsend_port 0\n", "address= port=25000 level=1 actions=0", {}},
        {"ports", "[general]\nsend_port 70000\n", "address= port=25000 level=1 actions=0", {}},
        {"ports",
         "[general]\nsend_port 65534\nsend_address 10.1.2.3\n",
         "address=10.1.2.3 port=65534 level=1 actions=0",
         {}},
        {"default word",
         "[general]\nsend_port default\n[assert]\nsend default\n",
         "address= port=25000 level=1 actions=0",
         {}},
        {"level", "[general]\nassert_level 0\n", "address= port=25000 level=1 actions=0", {}},
        {"level", "[general]\nassert_level 3\n", "address= port=25000 level=1 actions=0", {}},
        {"before any section",
         "send_port 1234\n[assert]\nsend 1\nbacktrace enable\n",
         "address= port=25000 level=1 actions=6",
         {}},
        {"abort stays off", "[assert]\nabort true\n", "address= port=25000 level=1 actions=0", {"answer=0"}},
        {"switching off", "[assert]\nsend t\nbacktrace t\nsend disable\n", "address= port=25000 level=1 actions=4", {}},
        {"bad value in assert",
         "[assert]\nsend maybe\n",
         "address= port=25000 level=1 actions=0",
         {"Log at core_testinterface:"}},
        {"alert section",
         "[alert]\nsend true\ncolour blue\nbacktrace maybe\n",
         "address= port=25000 level=1 actions=2",
         {"unhandled val 'blue' in section 'alert'"}},
        {"other section",
         "[other]\nkey value\nlonely\n[general]\nx\n",
         "address= port=25000 level=1 actions=0",
         {"unhandled section 'other'", "unhandled section 'general'"}},
        {"over-long line",
         "[general]\n" + std::string(990, 'x') + " send_port 1234\n" + std::string(995, 'y') +
             "[other]\n"
             "send_port 2345\n",
         "address= port=2345 level=1 actions=0",
         {}},
    };
    for (const auto& c : cases) {
        write("settings/testing.ini", c.ini);
        const std::string out = run("settings", false);
        EXPECT_NE(out.find(c.expected + "\n"), std::string::npos) << c.what << "\n" << out;
        for (const std::string& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << c.what << "\n" << out;
        if (c.ini.find("[other]\nkey") == std::string::npos) {
            EXPECT_EQ(out.find("unhandled section"), std::string::npos) << c.what << "\n" << out;
        }
    }
}

TEST_F(TestInterfaceTest, AlternateFileNames)
{
    write("settings/testing.alt.ini", "[general]\nsend_port 4321\n");
    EXPECT_NE(run("settings", false).find("port=4321 "), std::string::npos);
    write("settings/testing.ini", "[general]\nsend_port 1234\n");
    EXPECT_NE(run("settings", false).find("port=1234 "), std::string::npos);
}

} // namespace
