// The vmspeer program itself against an accepting endpoint of the link
// library in this process: exit codes, the error lines, the readable and the
// JSON output, and that the password shows nowhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_readfile.h"
#include "core_tempdir.h"
#include "plat_childprocess.h"
#include "plat_process.h"
#include "vmspeer_testendpoint.h"

namespace {

using NS_VMSPEER_TEST::Received;
using NS_VMSPEER_TEST::Script;
using NS_VMSPEER_TEST::TestEndpoint;

// Both output streams are searched for this exact text, so it must not turn up there by chance. It
// holds no character that markup or JSON escapes, so one verbatim search works on the output and
// on the login document alike.
const char* const PASSWORD = "Zq9-unguessable-pw-7Xy";

// What one run of the tool left behind. The tests expect rc 0 for a normal end, 1 for a local
// error, 2 for a refusal, 3 for a lost link and 4 when the time ran out before the link came up.
// It is 127 when the program could not be executed and -1 when a signal killed it.
struct Result {
    int rc = -1;
    std::string out;
    std::string err;
};

using coretest::readFile;

// A file the tool wrote through its standard streams, whose text mode ends
// lines with "\r\n" on Windows: its lines as they end on Linux.
std::string readText(const std::string& path)
{
    const std::string raw = readFile(path);
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
    return text;
}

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
        NS_PLAT::setEnvironment("VMSPEER_TEST_PW", PASSWORD);
    }
    void TearDown() override
    {
        NS_PLAT::removeEnvironment("VMSPEER_TEST_PW");
        if (!d_dir.empty()) coretest::removeTree(d_dir);
    }

    NS_PLAT::ProgramStart toolStart(const std::vector<std::string>& args) const
    {
        NS_PLAT::ProgramStart start;
        start.program = d_tool;
        start.args = args;
        return start;
    }

    // Starts the tool with the arguments, its output going to files.
    NS_PLAT::StartedProgram spawn(const std::vector<std::string>& args)
    {
        NS_PLAT::StartedProgram p;
        EXPECT_TRUE(
            NS_PLAT::startProgram(toolStart(args), (d_dir / "out.txt").string(), (d_dir / "err.txt").string(), p))
            << d_tool;
        return p;
    }

    // Waits for the tool to end; ended after 30 s.
    Result wait(NS_PLAT::StartedProgram& p)
    {
        Result r;
        r.rc = NS_PLAT::childExitCode(NS_PLAT::waitForProgram(p, 30000));
        r.out = readText((d_dir / "out.txt").string());
        r.err = readText((d_dir / "err.txt").string());
        return r;
    }

    Result run(const std::vector<std::string>& args)
    {
        NS_PLAT::StartedProgram p = spawn(args);
        return wait(p);
    }

    // Runs the tool until its standard output holds text and ready() is true,
    // then ends it with Ctrl-C (SIGINT), as an operator would.
    Result runUntil(
        const std::vector<std::string>& args, const std::string& text, const TestEndpoint& endpoint,
        const std::function<bool()>& ready = [] { return true; })
    {
        NS_PLAT::StartedProgram p = spawn(args);
        const std::string out = (d_dir / "out.txt").string();
        const bool seen =
            endpoint.waitFor([&]() { return readText(out).find(text) != std::string::npos && ready(); }, 20);
        EXPECT_TRUE(seen) << "no " << text;
        EXPECT_TRUE(NS_PLAT::sendConsoleSignal(p, SIGINT));
        return wait(p);
    }

    // Whether python's json module reads every line of the text; nothing
    // where the host's programs cannot be run from here (Windows).
    std::optional<bool> jsonParses(const std::string& text)
    {
        const std::string file = (d_dir / "lines.json").string();
        std::ofstream(file, std::ios::binary) << text;
        const std::string cmd = "python3 -c 'import json,sys; [json.loads(l) for l in sys.stdin]' < '" + file + "'";
        std::string out;
        int code = -1;
        if (!NS_PLAT::runHostCommand(cmd, out, code)) return std::nullopt;
        return code == 0;
    }

    // Looks for the verbatim password only; an altered or escaped form would go unnoticed.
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
    // The name mixes markup characters with a two-byte UTF-8 letter, so it comes out right only if
    // it is escaped, unescaped and printed correctly.
    script.devices = {TestEndpoint::deviceDocument("Door & <Gate> \xC3\x84", 12, 2, 1)};
    // The second event holds a control byte and 0xFF, which occurs in no valid UTF-8. Its length
    // is 6 for "bytes ", 2 for the two bytes and 4 for " end", 12 in all.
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
    if (const std::optional<bool> parsed = jsonParses(r.out)) {
        EXPECT_TRUE(*parsed) << r.out;
    }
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
    // The file ends with a line feed that is not part of the password: the last check of this test
    // wants '<' directly after it in the login.
    std::ofstream(pwFile) << PASSWORD << "\n";
    TestEndpoint endpoint(linkScript(d_fingerprint));
    Result r = runUntil({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--user", "op",
                         "--password-file", pwFile},
                        "event: bytes", endpoint);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // In contrast to the JSON form, quotes, the tab and the letters are expected here exactly as
    // the endpoint sent them.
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
    if (const std::optional<bool> parsed = jsonParses(r.out)) {
        EXPECT_TRUE(*parsed) << r.out;
    }
    EXPECT_NE(r.out.find("\"refused\":true"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"kind\":\"login\""), std::string::npos);
    EXPECT_TRUE(endpoint.received().empty());
    expectNoPassword(r);
}

TEST_F(VmsPeerTool, ClosedAfterLinkUpIsALostLink)
{
    Script script = linkScript(d_fingerprint);
    // The endpoint closes only when a login arrives, so the run below needs a user and a password
    // to get there.
    script.closeOnLogin = true;
    TestEndpoint endpoint(script);
    // The 20 seconds stay below the 30 after which wait() kills the tool, so a run that overlooks
    // the closed link can still end by itself and show its own exit code.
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
    // Ctrl-C on both systems; the termination signal where one program can be
    // sent it (Linux's SIGTERM; on Windows a console's close comes from the
    // system alone).
    std::vector<int> signals{SIGINT};
    if (NS_PLAT::platformName().rfind("win", 0) != 0) signals.push_back(SIGTERM);
    for (int sig : signals) {
        const int ups = endpoint.linkUps();
        NS_PLAT::StartedProgram p =
            spawn({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--json"});
        ASSERT_TRUE(endpoint.waitFor([&]() { return endpoint.linkUps() > ups; }));
        // The link is up on the endpoint's side once its hello was accepted;
        // the tool's own link-up line may still be on its way.
        const std::string out = (d_dir / "out.txt").string();
        ASSERT_TRUE(endpoint.waitFor([&]() { return readText(out).find("Tcp Connection") != std::string::npos; }));
        EXPECT_TRUE(NS_PLAT::sendConsoleSignal(p, sig)) << sig;
        Result r = wait(p);
        EXPECT_EQ(r.rc, 0) << sig << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("{\"event\":\"end\",\"ms\":"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"reason\":\"signal\",\"exit_code\":0}"), std::string::npos) << r.out;
    }
}

TEST_F(VmsPeerTool, SecondsEndTheRun)
{
    // With the link up: a normal end.
    TestEndpoint endpoint(linkScript(d_fingerprint));
    // No user is given: the link alone has to be enough for a normal end.
    Result r = run({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--seconds", "2"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("link up"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("end (seconds), exit code 0"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // Before the link came up: the time ran out first.
    r = run({"connect", "--key", d_key, "--port", std::to_string(endpoint.port()), "--seconds", "0"});
    // With 0 seconds there is no time for the link to come up, which must be reported differently
    // from a normal end by time.
    EXPECT_EQ(r.rc, 4) << r.out << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("did not come up"), std::string::npos) << r.err;
}

TEST_F(VmsPeerTool, LocalErrorsBeforeConnecting)
{
    // The endpoint really listens, so a count of 0 accepted connections at the end shows that the
    // tool did not even try.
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
        // The last argument identifies the failing case in the message.
        EXPECT_EQ(r.rc, 1) << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("vmspeer: "), std::string::npos);
        EXPECT_LE(lineCount(r.err), 2u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(endpoint.accepted(), 0);
}

} // namespace
