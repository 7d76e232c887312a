// The vmspeer program itself against an accepting endpoint of the link
// library in this process: exit codes, the error lines, the readable and the
// JSON output, and that the password shows nowhere.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_readfile.h"
#include "vmspeer_testendpoint.h"
#include "core_tempdir.h"

namespace {

using NS_VMSPEER_TEST::Received;
using NS_VMSPEER_TEST::Script;
using NS_VMSPEER_TEST::TestEndpoint;

const char* const PASSWORD = "Zq9-unguessable-pw-7Xy";

struct Result {
    int rc = -1;
    std::string out;
    std::string err;
};

using coretest::readFile;

size_t lineCount(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class VmsPeerTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tool = std::getenv("VMSPEER");
        ASSERT_NE(tool, nullptr) << "VMSPEER names the tool";
        d_tool = tool;
        d_dir = coretest::makeTempDir((std::filesystem::temp_directory_path() / "vmspeer-tool-").string());
        ASSERT_FALSE(d_dir.empty());
        d_key = (d_dir / "server.pem").string();
        Result gen = run({"keygen", "--bits", "1024", "--key", d_key});
        ASSERT_EQ(gen.rc, 0) << gen.err;
        d_fingerprint = gen.out.substr(0, gen.out.find('\n'));
        ::setenv("VMSPEER_TEST_PW", PASSWORD, 1);
    }
    void TearDown() override
    {
        ::unsetenv("VMSPEER_TEST_PW");
        std::error_code ec;
        if (!d_dir.empty()) std::filesystem::remove_all(d_dir, ec);
    }

    // Starts the tool with the arguments, its output going to files.
    pid_t spawn(const std::vector<std::string>& args)
    {
        const std::string out = (d_dir / "out.txt").string();
        const std::string err = (d_dir / "err.txt").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(d_tool.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(d_tool.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Waits for the tool to end; killed after 30 s.
    Result wait(pid_t pid)
    {
        Result r;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile((d_dir / "out.txt").string());
        r.err = readFile((d_dir / "err.txt").string());
        return r;
    }

    Result run(const std::vector<std::string>& args) { return wait(spawn(args)); }

    // Runs the tool until its standard output holds text and ready() is true,
    // then ends it with Ctrl-C (SIGINT), as an operator would.
    Result runUntil(
        const std::vector<std::string>& args, const std::string& text, const TestEndpoint& endpoint,
        const std::function<bool()>& ready = [] { return true; })
    {
        const pid_t pid = spawn(args);
        const std::string out = (d_dir / "out.txt").string();
        const bool seen =
            endpoint.waitFor([&]() { return readFile(out).find(text) != std::string::npos && ready(); }, 20);
        EXPECT_TRUE(seen) << "no " << text;
        ::kill(pid, SIGINT);
        return wait(pid);
    }

    // Whether python's json module reads every line of the text.
    bool jsonParses(const std::string& text)
    {
        const std::string file = (d_dir / "lines.json").string();
        std::ofstream(file, std::ios::binary) << text;
        const std::string cmd = "python3 -c 'import json,sys; [json.loads(l) for l in sys.stdin]' < '" + file + "'";
        return std::system(cmd.c_str()) == 0;
    }

    void expectNoPassword(const Result& r)
    {
        EXPECT_EQ(r.out.find(PASSWORD), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(PASSWORD), std::string::npos) << r.err;
    }

    std::string d_tool;
    std::filesystem::path d_dir;
    std::string d_key;
    std::string d_fingerprint;
};

Script linkScript(const std::string& fingerprint)
{
    Script script;
    script.peerFingerprint = fingerprint;
    script.devices = {TestEndpoint::deviceDocument("Door & <Gate> \xC3\x84", 12, 2, 1)};
    script.events = {"Door 1 \"unlocked\"\t\xC3\xA9", std::string("bytes \x01\xFF end", 12)};
    return script;
}

TEST_F(VmsPeerTool, JsonLinesParseAndCarryNoPassword)
{
    TestEndpoint endpoint(linkScript(d_fingerprint));
    Result r = runUntil({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--user", "op",
                         "--password-env", "VMSPEER_TEST_PW", "--command", "12:unlock", "--json", "--verbose"},
                        "\"text\":\"bytes ", endpoint, [&]() { return endpoint.received().size() >= 2; });
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(jsonParses(r.out)) << r.out;
    for (const char* part :
         {"{\"event\":\"connected\"", "{\"event\":\"prefix\"", "{\"event\":\"link_up\"",
          "\"kind\":\"login\",\"user\":\"op\"", "\"text\":\"Tcp Connection Successfull.\"",
          "\"name\":\"Door & <Gate> \xC3\x84\",\"id\":12,\"device_type\":2,\"status\":1",
          "\"text\":\"Door 1 \\\"unlocked\\\"\\t\xC3\xA9\"", "\"kind\":\"command\",\"id\":12", "{\"event\":\"end\""})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    // Standard output carries JSON lines only, the last one the end.
    EXPECT_EQ(r.out.rfind("{\"event\":\"end\""), r.out.rfind("\n{") + 1);
    expectNoPassword(r);
    // The password did travel, inside the login.
    const std::vector<Received> got = endpoint.received();
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got[0].data1.find(std::string("<password>") + PASSWORD + "</password>"), std::string::npos);
}

TEST_F(VmsPeerTool, ReadableLinesShowMessagesByteForByte)
{
    const std::string pwFile = (d_dir / "pw.txt").string();
    std::ofstream(pwFile) << PASSWORD << "\n";
    TestEndpoint endpoint(linkScript(d_fingerprint));
    Result r = runUntil({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--user", "op",
                         "--password-file", pwFile},
                        "event: bytes", endpoint);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    for (const std::string& line :
         {std::string("status: Tcp Connection Successfull.\n"), std::string("status: Server login succeeded\n"),
          std::string("device: name=\"Door & <Gate> \xC3\x84\" id=12 type=2 status=1\n"),
          std::string("event: Door 1 \"unlocked\"\t\xC3\xA9\n"), std::string("event: bytes \x01\xFF end\n", 17)})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    expectNoPassword(r);
    ASSERT_FALSE(endpoint.received().empty());
    EXPECT_NE(endpoint.received()[0].data1.find(std::string("<password>") + PASSWORD + "<"), std::string::npos);
}

TEST_F(VmsPeerTool, AnotherFingerprintIsARefusal)
{
    TestEndpoint endpoint(linkScript("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"));
    Result r = run({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--user", "op",
                    "--password-env", "VMSPEER_TEST_PW", "--json"});
    EXPECT_EQ(r.rc, 2) << r.out << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_TRUE(jsonParses(r.out)) << r.out;
    EXPECT_NE(r.out.find("\"refused\":true"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"kind\":\"login\""), std::string::npos);
    EXPECT_TRUE(endpoint.received().empty());
    expectNoPassword(r);
}

TEST_F(VmsPeerTool, ClosedAfterLinkUpIsALostLink)
{
    Script script = linkScript(d_fingerprint);
    script.closeOnLogin = true;
    TestEndpoint endpoint(script);
    Result r = run({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--user", "op",
                    "--password-env", "VMSPEER_TEST_PW", "--seconds", "20"});
    EXPECT_EQ(r.rc, 3) << r.out << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("lost"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("link up"), std::string::npos) << r.out;
}

TEST_F(VmsPeerTool, SignalsEndTheRun)
{
    TestEndpoint endpoint(linkScript(d_fingerprint));
    for (int sig : {SIGINT, SIGTERM}) {
        const int ups = endpoint.linkUps();
        const pid_t pid = spawn({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--json"});
        ASSERT_TRUE(endpoint.waitFor([&]() { return endpoint.linkUps() > ups; }));
        // The link is up on the endpoint's side once its hello was accepted;
        // the tool's own link-up line may still be on its way.
        const std::string out = (d_dir / "out.txt").string();
        ASSERT_TRUE(endpoint.waitFor([&]() { return readFile(out).find("Tcp Connection") != std::string::npos; }));
        ::kill(pid, sig);
        Result r = wait(pid);
        EXPECT_EQ(r.rc, 0) << sig << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("{\"event\":\"end\",\"ms\":"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"reason\":\"signal\",\"exit_code\":0}"), std::string::npos) << r.out;
    }
}

TEST_F(VmsPeerTool, SecondsEndTheRun)
{
    // With the link up: a normal end.
    TestEndpoint endpoint(linkScript(d_fingerprint));
    Result r = run({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--seconds", "2"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("link up"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("end (seconds), exit code 0"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // Before the link came up: the time ran out first.
    r = run({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--seconds", "0"});
    EXPECT_EQ(r.rc, 4) << r.out << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("did not come up"), std::string::npos) << r.err;
}

TEST_F(VmsPeerTool, LocalErrorsBeforeConnecting)
{
    TestEndpoint endpoint(linkScript(d_fingerprint));
    const std::string port = std::to_string(endpoint.port());
    const std::vector<std::vector<std::string>> cases = {
        {"connect", "--key", (d_dir / "missing.pem").string(), "--port", port},
        {"connect", "--key", d_key, "--port", port, "--user", "op", "--password-env", "VMSPEER_NO_SUCH_VARIABLE"},
        {"connect", "--key", d_key, "--port", port, "--user", "op", "--password-file",
         (d_dir / "missing.txt").string()},
        {"connect", "--key", d_key, "--port", port, "--bogus"},
    };
    for (const auto& args : cases) {
        Result r = run(args);
        EXPECT_EQ(r.rc, 1) << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("vmspeer: "), std::string::npos);
        EXPECT_LE(lineCount(r.err), 2u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(endpoint.accepted(), 0);
}

} // namespace
