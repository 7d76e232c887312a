// The connect session against an accepting endpoint built from the link
// library, in this process over loopback: the whole link, the modes, every
// way a link is refused or lost, heartbeats, and many links in a row.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"
#include "vmspeer_documents.h"
#include "vmspeer_session.h"
#include "vmspeer_testendpoint.h"

namespace NS_VMSPEER {
namespace {

using NS_VMSPEER_TEST::Received;
using NS_VMSPEER_TEST::Script;
using NS_VMSPEER_TEST::TestEndpoint;
using Mode = NS_COMIF::EncryptionPolicy::Mode;

// Keeps the JSON lines and can end the run once a line matches.
class Capture : public Reporter {
public:
    // The base class gets its output, but event is overridden below, so the lines given to it are
    // kept in memory and not printed.
    Capture() : Reporter(stdout, true) {}
    // The line is stored before the callback runs, so a callback that looks at d_lines already
    // finds it there. The callback receives a reference into the vector, which is good only until
    // the next line is added. The second argument is not used.
    void event(const JsonLine& line, const std::string&) override
    {
        d_lines.push_back(line.str());
        if (d_onLine) d_onLine(d_lines.back());
    }
    std::vector<std::string> d_lines;
    // Runs inside the session's own call that reports the line, before that call has returned.
    // Empty unless a test sets it.
    std::function<void(const std::string&)> d_onLine;
};

// The values before a run are also what a failed start leaves: exitCode stays -1 and lines stays
// empty.
struct Outcome {
    int exitCode = -1;
    std::string endReason;
    std::string failure;
    std::vector<std::string> lines;

    // Counts the lines that hold part, so a line with part in it twice counts once.
    size_t count(const std::string& part) const
    {
        return static_cast<size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // Index of the first line holding part, or lines.size().
    size_t find(const std::string& part, size_t from = 0) const
    {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos) return i;
        // "Not found" is larger than any real index. In comparisons a missing line therefore sorts
        // after all present ones, and a result has to be checked against lines.size() before it is
        // used as an index.
        return lines.size();
    }
    std::string dump() const
    {
        std::string s = "exit " + std::to_string(exitCode) + " (" + endReason + ") " + failure + "\n";
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
};

// Runs one session on a kernel of this thread until it ends by itself, until
// done() holds for the lines so far (then it is stopped like at the end of
// --seconds), or after limitMs.
Outcome runSessionUntil(const Options& options, NS_CRYPT::RSAWrapper key, const std::string& password,
                        const std::function<bool(const std::vector<std::string>&)>& done, uint32_t limitMs = 10000,
                        const std::function<void(Session&, const std::string&)>& onLine = {})
{
    // The kernel takes arguments like main does: writable strings in an array that ends with a
    // null pointer.
    char name[] = "session";
    char* argv[] = {name, nullptr};
    NS_KERN::StdKernel kernel(1, argv);
    kernel.setCatchSignals(false);
    Outcome run;
    Capture capture;
    {
        // The inner block fixes the order of destruction. The timers go first, because their
        // callbacks refer to the session; then the session goes, while the kernel and the capture,
        // declared outside, still exist.
        Session session(options, capture, std::move(key), std::string(password));
        // A session that ends, by itself or through stop, calls this, and the kernel's loop below
        // returns. Without it the run would go on for ever.
        session.d_onFinished = [&kernel]() { kernel.setStillRunning(false); };
        NS_KERN::SingleShotTimer limit("test:limit");
        // Running into the limit looks like a normal end: the reason is "seconds" and the exit
        // code the one for success. A test that waits for a line must therefore also check that
        // the line came.
        limit.d_callback = [&session]() { session.stop("seconds"); };
        NS_KERN::RepeatTimer check("test:check");
        // The condition is polled by a timer, outside the session's own calls. Returning true
        // keeps the timer going; after the stop it returns false, so the session is not stopped
        // again from here. With no condition the timer runs idle until it is stopped below.
        check.d_callback = [&]() {
            if (!done || !done(capture.d_lines)) return true;
            session.stop("seconds");
            return false;
        };
        // For tests that must act at the very moment of a line, which the polling above would see
        // only some milliseconds later.
        if (onLine) capture.d_onLine = [&](const std::string& line) { onLine(session, line); };
        std::string error;
        // When the session does not even start, the kernel is never run, and the outcome carries
        // just the error text.
        if (!session.start(error)) {
            run.failure = error;
            return run;
        }
        // The clock starts after a successful start, so the time spent in start does not count
        // towards the limit.
        limit.start(limitMs);
        check.start(5);
        kernel.run();
        check.stop();
        // These have to be read while the session still exists.
        run.exitCode = session.exitCode();
        run.endReason = session.endReason();
        run.failure = session.failureLine();
    }
    // Copied after the session is gone, so lines reported during its destruction would be included
    // as well.
    run.lines = capture.d_lines;
    return run;
}

// The same, until a line holds stopAt (never with an empty stopAt).
Outcome runSession(const Options& options, NS_CRYPT::RSAWrapper key, const std::string& password,
                   const std::string& stopAt = std::string(), uint32_t limitMs = 10000)
{
    // The search goes over all lines so far and not only the newest, because several can arrive
    // between two polls. With an empty stopAt it always says no, and the run ends by itself or at
    // the limit.
    return runSessionUntil(
        options, std::move(key), password,
        [&](const std::vector<std::string>& lines) {
            return !stopAt.empty() && std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(stopAt) != std::string::npos;
            });
        },
        limitMs);
}

// Every call makes a different pair, which the tests also use to get a fingerprint that does not
// fit. A session takes its key over, so a test that needs the key again passes a clone.
NS_CRYPT::RSAWrapper newKey()
{
    NS_CRYPT::RSAWrapper key;
    key.generateKeys();
    return key;
}

// Fills the fields directly, without the parser, so the parser's checks do not apply. A test that
// sets user must set hasUser too. The host stays at its default, the loopback address.
Options connectOptions(uint16_t port)
{
    Options o;
    o.command = Options::Command::Connect;
    o.port = port;
    return o;
}

TEST(VmsPeerSession, FullLinkShowsEverythingAndSendsLoginAndCommands)
{
    NS_CRYPT::RSAWrapper key = newKey();
    Script script;
    // The endpoint accepts the peer whose key has this fingerprint, so it has to come from the
    // same key that the session gets below.
    script.peerFingerprint = key.fingerprint();
    // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
    // and the "e" of the next piece is one.
    script.devices = {TestEndpoint::deviceDocument("Door & <Gate> \xC3\x84u\xC3\x9F"
                                                   "en",
                                                   12, 2, 1),
                      TestEndpoint::deviceDocument("Communication Server", -5, 9, 800)};
    // The second event is 25 bytes long and ends in FF FE, which cannot be UTF-8. It is also the
    // line the stop condition waits for.
    script.events = {"<ADV_Hid><ADV_DeviceName>Door 1</ADV_DeviceName><ADV_Status>1</ADV_Status></ADV_Hid>",
                     std::string("raw \"line\"\twith\x01 bytes \xFF\xFE", 25)};
    TestEndpoint endpoint(script);

    Options o = connectOptions(endpoint.port());
    o.user = "op&<er>\xC3\xA4tor";
    o.hasUser = true;
    o.commands = {{12, 6, 0}, {-3, 8, 5}};
    const std::string password = "Pa$$&<w>rd";
    // Both sides must be done: the endpoint has the login and the two commands, and the tool has
    // shown the last event. With only one of the two, the session could be stopped while something
    // was still on its way.
    Outcome run = runSessionUntil(o, key.clone(), password, [&](const std::vector<std::string>& lines) {
        return endpoint.received().size() >= 3 && !lines.empty() &&
               lines.back().find("\"kind\":\"event\",\"text\":\"raw") != std::string::npos;
    });

    EXPECT_EQ(run.exitCode, EXIT_DONE) << run.dump();
    EXPECT_EQ(run.endReason, "seconds");
    EXPECT_TRUE(run.failure.empty()) << run.failure;

    // The events in the order of the link.
    const size_t connected = run.find("{\"event\":\"connected\"");
    const size_t prefix = run.find("{\"event\":\"prefix\"");
    const size_t up = run.find("{\"event\":\"link_up\"");
    const size_t login = run.find("\"kind\":\"login\"");
    const size_t ok = run.find("\"text\":\"Server login succeeded\"");
    const size_t command = run.find("\"kind\":\"command\"");
    // The command line is used as an index further down, so the test ends here if it is missing.
    ASSERT_LT(command, run.lines.size()) << run.dump();
    EXPECT_LT(connected, prefix);
    EXPECT_LT(prefix, up);
    EXPECT_LT(up, login);
    // The commands may follow only once the answer to the login has been shown.
    EXPECT_LT(ok, command);
    EXPECT_NE(run.lines[prefix].find("\"mode\":\"Encrypted\",\"magic\":\"0x20406080\""), std::string::npos);
    // The fingerprint the tool reports is the one the endpoint states for its own key, so the line
    // shows which service was reached.
    EXPECT_NE(run.lines[up].find("\"cipher\":\"gcm128\",\"service_fingerprint\":\"" + endpoint.serviceFingerprint()),
              std::string::npos)
        << run.lines[up];
    // The user name is shown as given. The XML escaping exists only in the document that is sent,
    // as the comparison of got[0] below shows.
    EXPECT_NE(run.lines[login].find("\"user\":\"op&<er>\xC3\xA4tor\""), std::string::npos) << run.lines[login];
    EXPECT_EQ(run.count("\"text\":\"Tcp Connection Successfull.\""), 1u) << run.dump();

    // Devices as their fields, texts unescaped, UTF-8 kept.
    EXPECT_EQ(run.count("\"kind\":\"device\",\"name\":\"Door & <Gate> \xC3\x84u\xC3\x9F"
                        "en\",\"id\":12,"
                        "\"device_type\":2,\"status\":1}"),
              1u)
        << run.dump();
    EXPECT_EQ(run.count("\"name\":\"Communication Server\",\"id\":-5,\"device_type\":9,\"status\":800}"), 1u);
    // Event lines: JSON-escaped, bytes that are not UTF-8 replaced, their hex beside.
    EXPECT_EQ(run.count("\"text\":\"<ADV_Hid><ADV_DeviceName>Door 1</ADV_DeviceName>"), 1u);
    // Each of the two bad bytes gets its own replacement character. The hex beside it covers the
    // whole text, from 72 61 77 for "raw" to the final ff fe, so the original bytes can be
    // recovered.
    EXPECT_EQ(run.count("\"text\":\"raw \\\"line\\\"\\twith\\u0001 bytes \xEF\xBF\xBD\xEF\xBF\xBD\",\"hex\":\"" +
                        std::string("7261772022") + "6c696e652209776974680120627974657320fffe\""),
              1u)
        << run.dump();

    // The endpoint saw the login and both commands, as the service reads them.
    ASSERT_TRUE(endpoint.waitFor([&]() { return endpoint.received().size() >= 3; })) << run.dump();
    // One copy is taken and all checks below use it. Its size must be exactly three: the login
    // first, then the commands in the order of the options.
    const std::vector<Received> got = endpoint.received();
    ASSERT_EQ(got.size(), 3u);
    // Type 1 carries the login and type 5 a command.
    EXPECT_EQ(got[0].type, 1u);
    EXPECT_EQ(got[0].data1,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><username>op&amp;&lt;er&gt;\xC3\xA4tor</username>"
              "<password>Pa$$&amp;&lt;w&gt;rd</password></root>");
    EXPECT_EQ(got[1].type, 5u);
    EXPECT_EQ(got[1].data1,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><id>12</id><command>6</command><time>0</time></root>");
    EXPECT_EQ(got[2].type, 5u);
    EXPECT_EQ(got[2].data1,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><id>-3</id><command>8</command><time>5</time></root>");
    EXPECT_NE(run.lines[command].find("\"id\":12,\"command\":6,\"name\":\"unlock\",\"time\":0"), std::string::npos);

    // Nothing shown carries the password.
    for (const std::string& line : run.lines) EXPECT_EQ(line.find("Pa$$"), std::string::npos) << line;
}

TEST(VmsPeerSession, TheEndOfTheTimeLetsACommandJustSentLeave)
{
    Script script;
    // In raw mode no key takes part, so the session gets an empty one.
    script.mode = Mode::Raw;
    TestEndpoint endpoint(script);
    Options o = connectOptions(endpoint.port());
    o.mode = PrefixMode::Raw;
    o.user = "u";
    o.hasUser = true;
    o.commands = {{4, 7, 0}};
    // The time runs out in the very call that sent the command.
    Outcome run =
        runSessionUntil(o, NS_CRYPT::RSAWrapper(), "p", {}, 10000, [](Session& session, const std::string& line) {
            // Called while the session is still reporting the command, before control is back in
            // the kernel's loop. What was just queued must leave all the same, although the stop
            // follows at once.
            if (line.find("\"kind\":\"command\"") != std::string::npos) session.stop("seconds", true);
        });
    EXPECT_EQ(run.exitCode, EXIT_DONE) << run.dump();
    EXPECT_EQ(run.endReason, "seconds");
    // The run can be over before the endpoint has read the last bytes, so the test waits for them.
    // Entry 0 is the login and entry 1 the command.
    ASSERT_TRUE(endpoint.waitFor([&]() { return endpoint.received().size() >= 2; })) << run.dump();
    EXPECT_EQ(endpoint.received()[1].data1,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><id>4</id><command>7</command><time>0</time></root>");
}

TEST(VmsPeerSession, CommandsWaitForTheLoginToSucceed)
{
    Script script;
    script.mode = Mode::Raw;
    // Any answer but the success text of the full link test must keep the commands back. The
    // session itself goes on, and the exit code is still that of a normal end.
    script.loginAnswer = "Server failed to connect, check username and password, make sure WinPak software is "
                         "installed and running.";
    // A marker: the run lasts until this event has been shown, so the link was still in use after
    // the login and a command would have had time to appear.
    script.events = {"after"};
    TestEndpoint endpoint(script);
    Options o = connectOptions(endpoint.port());
    o.mode = PrefixMode::Raw;
    o.user = "u";
    o.hasUser = true;
    o.commands = {{1, 5, 0}};
    Outcome run = runSession(o, NS_CRYPT::RSAWrapper(), "p", "\"text\":\"after\"");
    EXPECT_EQ(run.exitCode, EXIT_DONE) << run.dump();
    EXPECT_EQ(run.count("\"kind\":\"command\""), 0u) << run.dump();
    const std::vector<Received> got = endpoint.received();
    // The login is all that arrived, which confirms from the other side that no command was sent.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 1u);
}

TEST(VmsPeerSession, DocumentsThatDoNotDecodeAndOtherTypes)
{
    Script script;
    script.mode = Mode::Raw;
    // The first document lacks both Type and Status, and the error names Type. The second is
    // neither markup nor valid UTF-8.
    script.devices = {"<root><Name>x</Name><Id>7</Id></root>", "not markup \xFF"};
    // Two types that the tool does not interpret and a status with an empty text. Type 9 comes
    // last and ends the run; the comma in the text searched for keeps 9 from matching a longer
    // number.
    script.more = {{7, "seven"}, {1, ""}, {9, "last"}};
    TestEndpoint endpoint(script);
    Options o = connectOptions(endpoint.port());
    o.mode = PrefixMode::Raw;
    o.user = "u";
    o.hasUser = true;
    Outcome run = runSession(o, NS_CRYPT::RSAWrapper(), "p", "\"type\":9,");
    EXPECT_EQ(run.exitCode, EXIT_DONE) << run.dump();
    // The text is valid UTF-8, so the line ends after it with no hex field. The next document ends
    // in FF and therefore has one.
    EXPECT_EQ(run.count("\"kind\":\"device\",\"error\":\"no Type element\",\"text\":\"<root><Name>x</Name>"
                        "<Id>7</Id></root>\"}"),
              1u)
        << run.dump();
    EXPECT_EQ(run.count("\"kind\":\"device\",\"error\":\"not a markup document\",\"text\":\"not markup "
                        "\xEF\xBF\xBD\",\"hex\":\"6e6f74206d61726b757020ff\"}"),
              1u)
        << run.dump();
    // An unknown type is shown by its lengths alone: "seven" gives 5, and the two unused parts
    // give 0.
    EXPECT_EQ(run.count("\"type\":7,\"kind\":\"other\",\"length1\":5,\"length2\":0,\"length3\":0}"), 1u) << run.dump();
    EXPECT_EQ(run.count("\"type\":1,\"kind\":\"status\",\"text\":\"\"}"), 1u) << run.dump();
}

TEST(VmsPeerSession, PlainModes)
{
    struct Case {
        Mode endpoint;
        PrefixMode tool;
        const char* prefix;
    };
    // Raw mode announces itself with a magic number, while legacy mode sends none and the field is
    // null.
    for (const Case& c : {Case{Mode::Raw, PrefixMode::Raw, "\"mode\":\"Raw\",\"magic\":\"0x20406081\""},
                          Case{Mode::Legacy, PrefixMode::Legacy, "\"mode\":\"Legacy\",\"magic\":null"}}) {
        Script script;
        script.mode = c.endpoint;
        TestEndpoint endpoint(script);
        Options o = connectOptions(endpoint.port());
        o.mode = c.tool;
        // The endpoint sends this status text without a login, so it can end the run of a session
        // that has no user.
        Outcome run = runSession(o, NS_CRYPT::RSAWrapper(), "", "Tcp Connection Successfull.");
        EXPECT_EQ(run.exitCode, EXIT_DONE) << run.dump();
        EXPECT_EQ(run.count(c.prefix), 1u) << run.dump();
        EXPECT_EQ(run.count("\"cipher\""), 0u);
    }
}

TEST(VmsPeerSession, RefusalsBeforeLinkUp)
{
    struct Case {
        const char* name;
        Mode endpoint;
        PrefixMode tool;
        // When false, the endpoint is told the fingerprint of a fresh key, which cannot be that of
        // the session's key.
        bool rightKey;
        uint32_t helloVersion, helloMin;
    };
    // In the last row the tool offers versions 2 to 5. The endpoint speaks version 1, as the next
    // test shows, so the ranges have nothing in common.
    const std::vector<Case> cases = {
        {"another fingerprint", Mode::Encrypted, PrefixMode::Encrypted, false, 1, 0},
        {"raw prefix where encrypted is expected", Mode::Raw, PrefixMode::Encrypted, true, 1, 0},
        {"encrypted prefix where raw is expected", Mode::Encrypted, PrefixMode::Raw, true, 1, 0},
        {"versions that do not overlap", Mode::Raw, PrefixMode::Raw, true, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NS_CRYPT::RSAWrapper key = newKey();
        Script script;
        script.mode = c.endpoint;
        // Has to come before the call that moves the key into the session.
        script.peerFingerprint = c.rightKey ? key.fingerprint() : newKey().fingerprint();
        TestEndpoint endpoint(script);
        Options o = connectOptions(endpoint.port());
        o.mode = c.tool;
        o.helloVersion = c.helloVersion;
        o.helloMin = c.helloMin;
        o.user = "u";
        o.hasUser = true;
        // No stop text is given: the session must end by itself. If the refusal went unnoticed,
        // the limit would end the run with the code for success, and the check of the exit code
        // would fail.
        Outcome run = runSession(o, std::move(key), "secret");
        EXPECT_EQ(run.exitCode, EXIT_REFUSED) << run.dump();
        EXPECT_EQ(run.endReason, "link down");
        EXPECT_NE(run.failure.find("refused"), std::string::npos) << run.failure;
        EXPECT_EQ(run.count("\"refused\":true"), 1u) << run.dump();
        EXPECT_EQ(run.count("link_up"), 0u);
        // A user and a password are set, so a login would be sent if the session got that far.
        EXPECT_EQ(run.count("\"kind\":\"login\""), 0u);
        // Nothing reached the endpoint: no login, no password.
        EXPECT_TRUE(endpoint.received().empty());
        EXPECT_EQ(endpoint.linkUps(), 0);
    }
}

TEST(VmsPeerSession, HelloVersionsThatOverlap)
{
    Script script;
    script.mode = Mode::Raw;
    TestEndpoint endpoint(script);
    // The first number is the version the tool offers and the second the lowest it accepts. For 7
    // and 1 the range includes the endpoint's version 1; the pair 0 and 0 shows that the endpoint
    // takes an older peer too. One endpoint serves all three runs.
    for (const auto& [version, minimum] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {7, 1}, {1, 0}}) {
        Options o = connectOptions(endpoint.port());
        o.mode = PrefixMode::Raw;
        o.helloVersion = version;
        o.helloMin = minimum;
        Outcome run = runSession(o, NS_CRYPT::RSAWrapper(), "", "Tcp Connection Successfull.");
        EXPECT_EQ(run.exitCode, EXIT_DONE) << version << "/" << minimum << "\n" << run.dump();
        // The version shown in link_up is the endpoint's own, so it stays 1 whatever the tool
        // offered.
        EXPECT_EQ(run.count("\"event\":\"link_up\",\"ms\":"), 1u);
        EXPECT_EQ(run.count("\"peer_version\":1,"), 1u) << run.dump();
    }
}

TEST(VmsPeerSession, NothingListening)
{
    // The endpoint lives only in the inner block. It is given a port, the number is kept, and its
    // destruction leaves a port on which it no longer listens.
    uint16_t port;
    {
        Script script;
        script.mode = Mode::Raw;
        TestEndpoint endpoint(script);
        port = endpoint.port();
    }
    Options o = connectOptions(port);
    o.mode = PrefixMode::Raw;
    Outcome run = runSession(o, NS_CRYPT::RSAWrapper(), "");
    // A connection that never came about has the same exit code as a refused one; the phase
    // "connect" in the line tells them apart.
    EXPECT_EQ(run.exitCode, EXIT_REFUSED) << run.dump();
    EXPECT_EQ(run.count("\"phase\":\"connect\""), 1u) << run.dump();
    EXPECT_NE(run.failure.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << run.failure;
}

TEST(VmsPeerSession, LostAfterLinkUp)
{
    NS_CRYPT::RSAWrapper key = newKey();
    Script script;
    script.peerFingerprint = key.fingerprint();
    // The endpoint closes on receiving the login, so the link is certainly up by then. That makes
    // the end a loss and not a refusal, with another exit code and "refused" false.
    script.closeOnLogin = true;
    TestEndpoint endpoint(script);
    Options o = connectOptions(endpoint.port());
    o.user = "u";
    o.hasUser = true;
    Outcome run = runSession(o, std::move(key), "p");
    EXPECT_EQ(run.exitCode, EXIT_LOST) << run.dump();
    EXPECT_EQ(run.count("\"phase\":\"up\",\"refused\":false"), 1u) << run.dump();
    EXPECT_NE(run.failure.find("lost"), std::string::npos);
}

TEST(VmsPeerSession, SilentServiceIsADeadLinkAfterThreePeriods)
{
    Script script;
    script.mode = Mode::Raw;
    TestEndpoint endpoint(script); // sends nothing after its status text
    Options o = connectOptions(endpoint.port());
    o.mode = PrefixMode::Raw;
    // Three periods are about 300 ms, far below the limit of 10 seconds. The run therefore ends
    // through the dead link; at the limit the exit code would be the one for success.
    o.heartbeatMs = 100;
    Outcome run = runSession(o, NS_CRYPT::RSAWrapper(), "");
    EXPECT_EQ(run.exitCode, EXIT_LOST) << run.dump();
    EXPECT_EQ(run.count("\"status\":901"), 1u) << run.dump();
    // The tool kept its side alive while it waited.
    EXPECT_GE(run.count("\"direction\":\"sent\""), 1u) << run.dump();
}

TEST(VmsPeerSession, HeartbeatsEveryPeriodWithoutSending)
{
    Script script;
    script.mode = Mode::Raw;
    // Both sides use 100 ms, so each hears from the other in time and neither declares the link
    // dead.
    script.heartbeatPeriod = 100;
    TestEndpoint endpoint(script);
    Options o = connectOptions(endpoint.port());
    o.mode = PrefixMode::Raw;
    o.heartbeatMs = 100;
    // With no stop text the session runs for the whole 1500 ms, long enough for about a dozen
    // heartbeats, and must still be up at the end.
    Outcome run = runSession(o, NS_CRYPT::RSAWrapper(), "", "", 1500);
    EXPECT_EQ(run.exitCode, EXIT_DONE) << run.dump();
    // The times of the sent heartbeats, read from the "ms" field; the 5 skips the characters of
    // the field's name, quotes and colon, and stol stops at the first character after the number.
    std::vector<long> sent;
    for (const std::string& line : run.lines)
        if (line.find("\"direction\":\"sent\"") != std::string::npos)
            sent.push_back(std::stol(line.substr(line.find("\"ms\":") + 5)));
    // Three times give two gaps, and the division by size minus one below stays away from zero.
    ASSERT_GE(sent.size(), 3u) << run.dump();
    // Never more often than the period (a timer does not fire early).
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], 90) << run.dump();
    // And in every period once they started, not in every second one: the
    // tool's own heartbeat does not count as something sent.
    const double meanGap = static_cast<double>(sent.back() - sent.front()) / static_cast<double>(sent.size() - 1);
    // Sending in every second period only would put the mean near 200 ms, so 125 tells the cases
    // apart and leaves room for timers that fire late.
    EXPECT_LE(meanGap, 125) << run.dump();
    EXPECT_GE(run.count("\"direction\":\"received\""), 1u) << run.dump();

    // Without heartbeats the endpoint drops the tool after its three periods.
    o.heartbeat = false;
    // The tool's own period is made long, so that its dead link check cannot end the run within
    // the 5 seconds. The endpoint still expects something every 100 ms and is the side that
    // closes.
    o.heartbeatMs = 20000;
    run = runSession(o, NS_CRYPT::RSAWrapper(), "", "", 5000);
    EXPECT_EQ(run.exitCode, EXIT_LOST) << run.dump();
    EXPECT_EQ(run.count("\"direction\":\"sent\""), 0u);
}

TEST(VmsPeerSession, HundredConsecutiveConnectsReachLinkUp)
{
    NS_CRYPT::RSAWrapper key = newKey();
    Script script;
    script.peerFingerprint = key.fingerprint();
    TestEndpoint endpoint(script);
    int up = 0;
    for (int i = 0; i < 100; ++i) {
        // Each session takes its key over, so every round gets a clone. The run stops at the
        // link_up line, and the next connect follows straight away on the same endpoint.
        Outcome run = runSession(connectOptions(endpoint.port()), key.clone(), "", "{\"event\":\"link_up\"");
        // The exit code alone proves little, since reaching the limit gives the same one. Only the
        // count shows that the link came up, and that it did so once. A failed round is recorded
        // and the loop goes on.
        if (run.exitCode == EXIT_DONE && run.count("link_up") == 1)
            ++up;
        else
            ADD_FAILURE() << "connect " << i << ": " << run.dump();
    }
    EXPECT_EQ(up, 100);
    // The last session stops as soon as its own side is up, and the endpoint may count that link a
    // little later.
    EXPECT_TRUE(endpoint.waitFor([&]() { return endpoint.linkUps() == 100; })) << endpoint.linkUps();
}

} // namespace
} // namespace NS_VMSPEER
