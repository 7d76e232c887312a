// PortwellService in one process: the kernel loop on the test thread, the
// WinPak simulator through the bridge library, and a plain-socket server
// stand-in on a loopback port (the links run in Raw mode here, so no key is
// needed; the encrypted link is covered by the end-to-end tests).

#include "portwellservice.h"

#include "portwell_testclient.h"

#include "core_checkcapture.h"
#include "latchkit_simulatorsupport.h"

#include "comif_encryptionpolicy.h"
#include "crypt_rsawrapper.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kern_testsupport.h"
#include "plat_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using latchkit_test::countPrefix;
using latchkit_test::journalSince;
using NS_WPSIM::Controller;
using svctest::RawClient;

namespace {

// Prepares what the whole process shares and therefore must be done once, however many tests run.
// The function returns void because ASSERT_TRUE needs that.
void setUpProcess()
{
    // The lambda runs on the first call and its result is kept, so a failed registration shows up
    // in each later test too instead of being tried again.
    static const bool done = [] {
        const bool registered = latchkit_test::registerSimulatorAndBridge();
        // Links of this program carry plain bytes after the Raw prefix.
        NS_COMIF::EncryptionPolicy policy{NS_CRYPT::RSAWrapper()};
        // The mode has to be set before the policy is handed over, since the local object is moved
        // from in the next statement.
        policy.setMode(NS_COMIF::EncryptionPolicy::SECURE_KIND, NS_COMIF::EncryptionPolicy::Mode::Raw);
        NS_COMIF::EncryptionPolicy::setPolicy(std::move(policy));
        return registered;
    }();
    ASSERT_TRUE(done);
}

// Builds the event document that WinPak would deliver. The two texts go in unescaped, so callers
// must pass no markup characters. Tests use the same string to queue an event and to compare what
// the client received.
std::string eventLine(const std::string& device, const std::string& status)
{
    return "<DeviceMessage><ADV_Hid>1</ADV_Hid><ADV_DeviceName>" + device + "</ADV_DeviceName><ADV_Status>" + status +
           "</ADV_Status></DeviceMessage>";
}

// Distinctive on purpose: the tests search log lines and check messages for it, and a hit means
// that the service wrote a password out.
const char kPassword[] = "s3cret-Canary";

// Gives each test a fresh kernel and service on the shared simulator. Nothing in the service moves
// by itself: sockets, timers and event polls advance only while runUntil or runFor drives the
// loop, so state read between two such calls is stable.
class PortwellServiceTest : public pwtest::CheckCapture {
protected:
    void SetUp() override
    {
        // The capture starts before the service exists and ends after it is gone, so that messages
        // from its construction and destruction are caught as well.
        pwtest::CheckCapture::SetUp();
        setUpProcess();
        // The simulator is one object for the whole process; without this, users, devices and
        // events of the previous test would remain. The users go too, hence the addUser that
        // follows.
        Controller::instance().clear();
        Controller::instance().addUser("operator", kPassword);
        // Each line reads id, type, status, name. A plain login therefore brings two device
        // messages, for 3 and 4.
        ASSERT_TRUE(Controller::instance().applyScenario("device 3 3 1 Tür Ost\n"
                                                         "device 4 3 2 Tür West\n"));
        // Remembers where this test's part of the journal begins, so that the counts below leave
        // out whatever was written earlier.
        d_journalStart = Controller::instance().journal().size();
        d_kernel = std::make_unique<NS_KERN::StdKernel>(0, nullptr);
        d_kernel->setCatchSignals(false);
        d_service = std::make_unique<PortwellService>();
        // Port 0 lets the system choose a free port, so runs side by side don't collide. The real
        // number is known only after start, which is why d_port is read last.
        d_service->setPort(0, htonl(INADDR_LOOPBACK));
        d_service->start();
        ASSERT_TRUE(d_service->listener()->isListening());
        d_port = static_cast<uint16_t>(d_service->listener()->boundPort());
    }
    void TearDown() override
    {
        // The service goes first, while the kernel it works with still exists. The loop then has
        // to run once more for the deletions it put off, and only after that may the kernel go.
        d_service.reset();
        runFor(20); // deferred deletions
        d_kernel.reset();
        // With service and kernel gone, no WinPak object may be left; a count above 0 means that a
        // reference was not released.
        EXPECT_EQ(Controller::instance().liveServers(), 0);
        pwtest::CheckCapture::TearDown();
    }

    // Runs the loop until pred holds or ms have passed; pred's last answer.
    bool runUntil(const std::function<bool()>& pred, int ms = 5000)
    {
        // Answers false when the time runs out first, so callers wrap it in ASSERT_TRUE or
        // EXPECT_TRUE; a bare call would hide the timeout.
        return kerntest::runUntil(*d_kernel, pred, ms, 5);
    }
    // For showing that something does not happen: it gives the service time to do the unwanted
    // thing before the test looks.
    void runFor(int ms) { kerntest::runFor(*d_kernel, ms); }

    std::vector<std::string> journal() const { return journalSince(d_journalStart); }
    // Prefixes are best given up to and including "-> ". "Lock 4 -> " then counts that call
    // whatever its result, but not one for device 42.
    size_t journalCount(const std::string& prefix) const { return countPrefix(journal(), prefix); }
    // The journal without the event poll's lines: the poll runs on its own
    // timer and may fall between any two commands of a test.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out = journal();
        // rfind with position 0 can match at the start alone, so this drops the lines that begin
        // with the poll's call and keeps the others in order.
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](const std::string& l) { return l.rfind("GetTypeInfoCount -> ", 0) == 0; }),
                  out.end());
        return out;
    }

    // A client that is linked (hello exchanged) and logged in to WinPak.
    std::unique_ptr<RawClient> loggedIn(const char* source = "127.0.0.1")
    {
        // The login is sent only after the greeting shows that the link is up. Checks are EXPECT
        // because the function returns a value, which ASSERT does not allow. On return the device
        // messages may still be on their way, so a test that counts them has to wait for them
        // itself.
        auto client = std::make_unique<RawClient>(d_port, source);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->sendHello());
        EXPECT_TRUE(runUntil([&] { return client->has(1, "Tcp Connection Successfull."); }));
        EXPECT_TRUE(client->login("operator", kPassword));
        EXPECT_TRUE(runUntil([&] { return client->has(1, "Server login succeeded"); }));
        return client;
    }

    static bool logged(const std::string& needle)
    {
        for (const std::string& l : pwtest::logLines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds 1. Used where a rate
    // limit must leave a single line.
    static size_t loggedCount(const std::string& needle)
    {
        size_t n = 0;
        for (const std::string& l : pwtest::logLines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    // In a log line or in a failed check's message.
    static bool loggedAnywhere(const std::string& needle)
    {
        // A failed check's message is captured apart from the log lines, so a search for a leaked
        // password has to cover both places.
        if (logged(needle)) return true;
        for (const pwtest::Report& r : pwtest::reports())
            if (r.message.find(needle) != std::string::npos) return true;
        return false;
    }

    // Declared before the service, so that even without TearDown the members would be destroyed in
    // the right order, service first.
    std::unique_ptr<NS_KERN::StdKernel> d_kernel;
    std::unique_ptr<PortwellService> d_service;
    // The port loggedIn connects to. A test that replaces d_service has to set it again.
    uint16_t d_port = 0;
    size_t d_journalStart = 0;
};

// --- Link and login ---------------------------------------------------------------

TEST_F(PortwellServiceTest, LinkUpLoginDevicesAndEventsNewestFirst)
{
    // Adds a third device to the two from SetUp. Its id, 2^32 - 1, travels as the signed 32-bit
    // number -1, and its name needs XML escaping.
    Controller::instance().applyScenario("device 4294967295 7 9 A & B <x> Tür\n");
    auto client = loggedIn();
    EXPECT_EQ(client->prefix(), 0x20406081u);
    // Towards the client, type 1 carries status texts, type 2 event lines and type 3 one document
    // per device.
    ASSERT_TRUE(runUntil([&] { return client->count(3) == 3; }));
    const std::vector<std::string> devices = client->texts(3);
    EXPECT_EQ(devices[0], "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><Name>Tür "
                          "Ost</Name><Id>3</Id><Type>3</Type><Status>1</Status></root>");
    EXPECT_EQ(devices[2], "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><Name>A &amp; B &lt;x&gt; "
                          "Tür</Name><Id>-1</Id><Type>7</Type><Status>9</Status></root>");
    // The journal shows the password as ***. "connected" is -1 for an accepted login and 0 for a
    // refused one.
    EXPECT_EQ(journalCount("InitServer sink 3 \"operator\" *** 1 -> 0x00000000 connected=-1"), 1u)
        << ::testing::PrintToString(journal());

    // The loop does not run between these three calls, so one poll finds them together. That makes
    // the order newest first visible; events fetched by separate polls would arrive in the order
    // they were queued.
    Controller::instance().queueEventUtf8("first");
    Controller::instance().queueEventUtf8("second");
    Controller::instance().queueEventUtf8("third");
    ASSERT_TRUE(runUntil([&] { return client->count(2) == 3; }));
    EXPECT_EQ(client->texts(2), (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_TRUE(d_service->pollTimer().isRunning());
    EXPECT_TRUE(logged("[INFO] PortwellService::handlePayload - Received Login details for user: operator"));
    EXPECT_TRUE(logged("[INFO] PortwellService::startApi - Login succeeded"));
    EXPECT_TRUE(logged("[INFO] PortwellService::parseDeviceList - Received Device List of size 3"));
    EXPECT_FALSE(loggedAnywhere(kPassword));
}

TEST_F(PortwellServiceTest, WrongPasswordIsReportedAndRetried)
{
    // Short enough for several retries to fit into the five seconds that runUntil waits.
    d_service->setLoginRetry(100);
    RawClient client(d_port);
    client.sendHello();
    ASSERT_TRUE(runUntil([&] { return client.has(1, "Tcp Connection Successfull."); }));
    client.login("operator", "wrong-Canary");
    const std::string failed =
        "Server failed to connect, check username and password, make sure WinPak software is installed and running.";
    EXPECT_EQ(failed.size(), 106u);
    // Four texts are the greeting and three failures, which matches the three refused logins
    // expected in the journal.
    ASSERT_TRUE(runUntil([&] { return client.texts(1).size() >= 4; }));
    EXPECT_GE(journalCount("InitServer sink 3 \"operator\" *** 1 -> 0x00000000 connected=0"), 3u);
    EXPECT_TRUE(client.has(1, failed));
    // The warning is rate-limited to one per minute.
    EXPECT_EQ(loggedCount("Server failed to connect for user \"operator\", restarting wrapper."), 1u);
    // The loop has not run since the last failure arrived, so this sees the pause between two
    // attempts, in which no wrapper exists.
    EXPECT_FALSE(d_service->hasWrapper());
    EXPECT_FALSE(loggedAnywhere("wrong-Canary"));
}

TEST_F(PortwellServiceTest, LoginWithoutPasswordIsDumpedWithoutSecretsAndStartsNothing)
{
    RawClient client(d_port);
    client.sendHello();
    ASSERT_TRUE(runUntil([&] { return client.has(1, "Tcp Connection Successfull."); }));
    // Well-formed XML, but without a password and with an element the service does not expect. The
    // dump may show the tree, yet the text of that element must stay out of it.
    client.send(1, "<login><username>operator</username><secret>hidden-Canary</secret></login>");
    ASSERT_TRUE(runUntil([&] { return logged("Recieved xml for login details is missing critical data."); }));
    runFor(100);
    EXPECT_EQ(journalCount("InitServer"), 0u);
    // The user name is stored even though the login is incomplete; what is missing only prevents
    // the start.
    EXPECT_EQ(d_service->username(), "operator");
    EXPECT_TRUE(logged("operator"));
    EXPECT_FALSE(loggedAnywhere("hidden-Canary"));
    EXPECT_EQ(pwtest::reports().size(), 1u);
    EXPECT_EQ(client.texts(1).size(), 1u);
}

// Text that is not complete XML is dropped before anything is taken from it, so the running login
// and its user stay as they were. An incomplete but loadable document, as in the test above, does
// change the user name.
TEST_F(PortwellServiceTest, UnloadableLoginKeepsTheStoredCredentials)
{
    auto client = loggedIn();
    client->send(1, "<login><username>x");
    ASSERT_TRUE(runUntil([&] { return logged("Failed to load CONNECTION xml"); }));
    EXPECT_EQ(d_service->username(), "operator");
    EXPECT_TRUE(d_service->hasWrapper());
}

// Losing the client ends the whole session: the wrapper goes and both timers stop, so nobody is
// logged in again without a link. The count of exactly one CloseServer rules out a second close on
// the way down.
TEST_F(PortwellServiceTest, LinkDownEndsTheLoginAndTheRetry)
{
    auto client = loggedIn();
    client->close();
    ASSERT_TRUE(runUntil([&] { return !d_service->hasLink(); }));
    EXPECT_FALSE(d_service->hasWrapper());
    EXPECT_FALSE(d_service->loginTimer().isRunning());
    EXPECT_FALSE(d_service->pollTimer().isRunning());
    EXPECT_EQ(journalCount("CloseServer"), 1u);
}

// --- Commands ------------------------------------------------------------------------

TEST_F(PortwellServiceTest, EachCommandReachesItsWinPakMethod)
{
    auto client = loggedIn();
    struct Case {
        int command;
        std::string time;
        std::string journal;
    };
    // Command 7 ignores its time, while 8 passes it on as the last argument and takes a missing
    // one as 0.
    const std::vector<Case> cases = {
        {1, "", "Shunt 3 -> "},
        {2, "", "Unshunt 3 -> "},
        {3, "", "Energize 3 -> "},
        {4, "", "DeEnergize 3 -> "},
        {5, "", "Lock 3 -> "},
        {6, "", "Unlock 3 -> "},
        {7, "<time>9</time>", "Pulse 3 -> "},
        {8, "<time>5</time>", "PulseForSeconds 3 0 5 -> "},
        {8, "", "PulseForSeconds 3 0 0 -> "},
    };
    for (const Case& c : cases) {
        const size_t before = calls().size();
        client->command(3, c.command, c.time);
        // Waits for the first new call; the count below then shows whether the command caused more
        // than one.
        EXPECT_TRUE(runUntil([&] { return calls().size() > before; })) << c.command;
        const std::vector<std::string> lines = calls();
        EXPECT_EQ(lines.size() - before, 1u) << c.command;
        if (lines.size() > before) {
            EXPECT_EQ(lines[before].rfind(c.journal, 0), 0u) << lines[before];
        }
    }
    // Ids of 2^31 and above travel as negative numbers.
    client->command(-1, 5);
    // The id -1 is turned back into the unsigned 4294967295 before it reaches WinPak.
    EXPECT_TRUE(runUntil([&] { return journalCount("Lock 4294967295 -> ") == 1; }));
}

TEST_F(PortwellServiceTest, InvalidCommandsCallNothing)
{
    auto client = loggedIn();
    // Lets the traffic of the login settle, so that the counts taken next belong to the commands
    // alone.
    runFor(50);
    const size_t reportsBefore = pwtest::reports().size();
    const size_t before = calls().size();
    struct Case {
        std::string document;
        bool missingData;
    };
    // The flag marks documents that fail a check and add a report: a field that is missing, not a
    // number, negative for a time, or beyond 32 bits, such as 4294967296 = 2^32. Unknown command
    // numbers are passed over without a report, and the broken document at the end is only logged.
    const std::vector<Case> cases = {
        {"<c><id>3</id><command>9</command></c>", false},
        {"<c><id>3</id><command>0</command></c>", false},
        {"<c><id>3</id><command>-1</command></c>", false},
        {"<c><id>3</id><command>8</command><time>-5</time></c>", true},
        {"<c><id>3</id><command>5</command><time>soon</time></c>", true},
        {"<c><command>5</command></c>", true},
        {"<c><id>3</id></c>", true},
        {"<c><id>4294967296</id><command>5</command></c>", true},
        {"<c><id>3</id><command>8</command><time>99999999999</time></c>", true},
        {"<c><id>3</id><command>5</command", false},
    };
    size_t expectedReports = 0;
    for (const Case& c : cases) {
        client->send(5, c.document);
        expectedReports += c.missingData;
    }
    // A good command sent last marks the end: messages of one link are handled in order, so once
    // its call is in the journal, the ones before it are done. It must then be the single new
    // call.
    client->send(5, "<c><id>4</id><command>6</command></c>");
    ASSERT_TRUE(runUntil([&] { return journalCount("Unlock 4 -> ") == 1; }));
    EXPECT_EQ(calls().size() - before, 1u) << ::testing::PrintToString(calls());
    EXPECT_EQ(pwtest::reports().size() - reportsBefore, expectedReports);
    EXPECT_TRUE(logged("Recieved xml for COMMAND is missing critical data."));
    EXPECT_TRUE(logged("Failed to load COMMAND xml"));
}

// Each of the three numbers must be a whole decimal integer: a text that only
// starts with one, or is one in another notation, is refused like a missing
// value, whichever field holds it.
TEST_F(PortwellServiceTest, CommandNumbersMustBeWholeDecimalIntegers)
{
    auto client = loggedIn();
    runFor(50);
    // The value counts only where number is true.
    struct Case {
        std::string text;
        bool number;
        int64_t value;
    };
    const std::vector<Case> cases = {
        {"12abc", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {"12 34", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"12", true, 12},
        {" 12 ", true, 12},
        {"-1", true, -1},
        {"2147483647", true, 2147483647},
    };
    // Describes one field under test: how to build a document that holds the text in that field
    // while the others are good, and which call has to follow.
    struct Field {
        const char* name;
        std::function<std::string(const std::string&)> document;
        // The call the command makes with the value, empty for none.
        std::function<std::string(int64_t)> call;
    };
    const std::vector<Field> fields = {
        {"id", [](const std::string& t) { return "<c><id>" + t + "</id><command>5</command></c>"; },
         [](int64_t v) { return "Lock " + std::to_string(static_cast<uint32_t>(v)) + " -> "; }},
        // No command has these numbers: a good one does nothing, silently.
        {"command", [](const std::string& t) { return "<c><id>3</id><command>" + t + "</command></c>"; },
         [](int64_t) { return std::string(); }},
        // A negative time is refused on its own.
        {"time", [](const std::string& t) { return "<c><id>3</id><command>8</command><time>" + t + "</time></c>"; },
         [](int64_t v) { return v < 0 ? std::string() : "PulseForSeconds 3 0 " + std::to_string(v) + " -> "; }},
    };
    const std::string sentinel = "Unlock 4 -> ";
    // Grows by one per round, since the journal keeps the calls of earlier rounds. Waiting for a
    // count of 1 would succeed at once from the second round on.
    size_t sentinels = 0;
    for (const Field& f : fields) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " \"" + c.text + "\"");
            // The name is compared as std::string because comparing two char pointers would
            // compare addresses. The case "-1" shows the difference between fields: it is a good
            // id, an unknown command and a refused time.
            const bool refused = !c.number || (f.name == std::string("time") && c.value < 0);
            const std::string call = c.number ? f.call(c.value) : std::string();
            const size_t reports = pwtest::reports().size();
            const size_t before = calls().size();
            client->send(5, f.document(c.text));
            client->command(4, 6);
            ++sentinels;
            ASSERT_TRUE(runUntil([&] { return journalCount(sentinel) == sentinels; }));
            std::vector<std::string> made = calls();
            // Keeps this round's calls alone. The last one must be the sentinel, and what remains
            // after removing it is what the tested document caused, at most one call.
            made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(before));
            ASSERT_FALSE(made.empty());
            EXPECT_EQ(made.back().rfind(sentinel, 0), 0u);
            made.pop_back();
            if (call.empty()) {
                EXPECT_TRUE(made.empty()) << ::testing::PrintToString(made);
            } else {
                ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(made);
                EXPECT_EQ(made[0].rfind(call, 0), 0u) << made[0];
            }
            // A refused command is reported once; a good one not at all.
            ASSERT_EQ(pwtest::reports().size() - reports, refused ? 1u : 0u);
            if (refused) {
                EXPECT_EQ(pwtest::reports().back().condition, "CHECKF");
            }
        }
    }
    // The missing-data line is written (rate-limited to one) and the dump
    // shows the tree without its texts.
    EXPECT_EQ(loggedCount("Recieved xml for COMMAND is missing critical data."), 1u);
    EXPECT_FALSE(logged("12abc"));
}

// The link is up but nobody has logged in, so there is no wrapper to take the command. The whole
// journal must stay empty, which also shows that no event poll runs before a login.
TEST_F(PortwellServiceTest, CommandWithoutLoginIsIgnoredSilently)
{
    RawClient client(d_port);
    client.sendHello();
    ASSERT_TRUE(runUntil([&] { return client.has(1, "Tcp Connection Successfull."); }));
    client.command(3, 5);
    runFor(100);
    EXPECT_EQ(journal().size(), 0u);
    EXPECT_FALSE(logged("PortwellService::processCommand"));
}

// --- Devices and restart ------------------------------------------------------------

TEST_F(PortwellServiceTest, OfflineCommunicationServerThirdStopsTheListAndRetries)
{
    // Longer than the 50 ms spent below on showing that no more devices arrive, so that the next
    // login does not fall into that time and disturb the counts.
    d_service->setLoginRetry(300);
    Controller::instance().clear();
    Controller::instance().addUser("operator", kPassword);
    // The Communication Server stands third with status 801. Devices 1 and 2 are sent before it is
    // reached; the server itself and device 5 are not.
    Controller::instance().applyScenario("device 1 3 1 Door 1\ndevice 2 3 1 Door 2\n"
                                         "device 801 2 801 Communication Server\ndevice 5 3 1 Door 5\n");
    RawClient client(d_port);
    client.sendHello();
    ASSERT_TRUE(runUntil([&] { return client.has(1, "Tcp Connection Successfull."); }));
    client.login("operator", kPassword);
    ASSERT_TRUE(runUntil([&] { return logged("Device Communication Server, has state 801 - restarting Wrapper"); }));
    ASSERT_TRUE(runUntil([&] { return client.count(3) == 2; }));
    runFor(50);
    EXPECT_EQ(client.count(3), 2u);
    EXPECT_FALSE(d_service->pollTimer().isRunning());
    EXPECT_FALSE(d_service->hasWrapper());
    // The login retry logs in again.
    EXPECT_TRUE(runUntil([&] { return journalCount("InitServer") >= 2; }));
    // At 800 the device is sent like any other.
    Controller::instance().setDeviceStatus(801, 800);
    // The two devices already received plus the full list of four. At least, not exactly, because
    // a retry before the status changed may have sent the first two again.
    EXPECT_TRUE(runUntil([&] { return client.count(3) >= 2 + 4; }));
}

// The login itself is accepted, but a list without devices counts as a failed start, so the
// wrapper is closed again. Clearing the simulator also removed the user, who has to be added back
// to get that far.
TEST_F(PortwellServiceTest, EmptyDeviceListEndsTheLogin)
{
    Controller::instance().clear();
    Controller::instance().addUser("operator", kPassword);
    RawClient client(d_port);
    client.sendHello();
    ASSERT_TRUE(runUntil([&] { return client.has(1, "Tcp Connection Successfull."); }));
    client.login("operator", kPassword);
    ASSERT_TRUE(runUntil([&] { return logged("Device list empty restaring wrapper."); }));
    EXPECT_FALSE(d_service->hasWrapper());
    EXPECT_EQ(client.count(3), 0u);
    EXPECT_EQ(journalCount("CloseServer"), 1u);
}

TEST_F(PortwellServiceTest, WinPakRestartResetsWaitsAndLogsInAgain)
{
    // Two waits follow each other: first the restart wait, then the login. Both are shortened so
    // that the second login comes within the three seconds allowed below.
    d_service->setRestartWait(400);
    d_service->setLoginRetry(200);
    auto client = loggedIn();
    // The simulator reports its three servers offline. With all three flags set, the service drops
    // the wrapper, tells the client and starts the restart timer, while the login timer has to
    // stay off until that has run out.
    Controller::instance().restart();
    ASSERT_TRUE(runUntil([&] { return client->has(1, "Reset Wrapper"); }));
    EXPECT_TRUE(logged("Communication Server Offline"));
    EXPECT_TRUE(logged("GuardTour Server Offline"));
    EXPECT_TRUE(logged("Schedule Server Offline"));
    EXPECT_TRUE(logged("Winpak software is restarting"));
    EXPECT_FALSE(d_service->hasWrapper());
    EXPECT_TRUE(d_service->restartTimer().isRunning());
    EXPECT_FALSE(d_service->loginTimer().isRunning());
    // A login and a command during the wait: stored, waited for, ignored.
    client->login("operator", kPassword);
    ASSERT_TRUE(runUntil([&] { return logged("Waiting for Winpak restart timer."); }));
    const size_t logins = journalCount("InitServer");
    // The login sent during the wait was received but must not have reached WinPak; the one call
    // is from loggedIn.
    EXPECT_EQ(logins, 1u);
    Controller::instance().restart(); // back online for the next login
    ASSERT_TRUE(runUntil([&] { return journalCount("InitServer") == 2; }, 3000));
    EXPECT_FALSE(d_service->restartTimer().isRunning());
    // Looks at the last text, because the same words from the first login are still in the list.
    EXPECT_TRUE(runUntil([&] { return client->texts(1).back() == "Server login succeeded"; }));
}

TEST_F(PortwellServiceTest, OfflineThenOnlineWithinOnePollEndsOnline)
{
    auto client = loggedIn();
    runFor(50);
    // Queued without running the loop in between, so one poll reads the four. After the third line
    // all three servers are offline, and the fourth takes one back. No reset may follow, so the
    // flags have to be judged after the whole batch and not line by line.
    Controller::instance().queueEventUtf8(eventLine("Communication Server", "801"));
    Controller::instance().queueEventUtf8(eventLine("GuardTour Server", "701"));
    Controller::instance().queueEventUtf8(eventLine("Schedule Server", "801"));
    Controller::instance().queueEventUtf8(eventLine("Schedule Server", "1"));
    ASSERT_TRUE(runUntil([&] { return client->count(2) == 4; }));
    // Sent newest first, read oldest first: the Schedule Server is back.
    EXPECT_EQ(client->texts(2).front(), eventLine("Schedule Server", "1"));
    EXPECT_TRUE(d_service->communicationServerOffline());
    EXPECT_TRUE(d_service->guardTourServerOffline());
    EXPECT_FALSE(d_service->scheduleServerOffline());
    EXPECT_TRUE(d_service->hasWrapper());
    EXPECT_FALSE(client->has(1, "Reset Wrapper"));
}

TEST_F(PortwellServiceTest, EventLinesSetAndClearTheOfflineFlags)
{
    auto client = loggedIn();
    struct Case {
        std::string device;
        std::string status;
        bool comm, guard, schedule;
    };
    // The rows build on each other, as the flags stay set from one event to the next. Names and
    // status are searched for within the text: "x701x" still sets the GuardTour flag, and a device
    // text naming two servers clears the Communication flag. An unrelated device with 801 changes
    // nothing. No row has all three flags set, which would end the login.
    const std::vector<Case> cases = {
        {"Communication Server", "801", true, false, false},
        {"GuardTour Server", "x701x", true, true, false},
        {"GuardTour Server", "1", true, false, false},
        {"Communication Server Schedule Server", "1", false, false, false},
        {"Schedule Server", "801", false, false, true},
        {"Front door", "801", false, false, true},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        Controller::instance().queueEventUtf8(eventLine(c.device, c.status));
        ++sent;
        // Waiting after each event makes every row a poll of its own, so the flags can be checked
        // in between.
        ASSERT_TRUE(runUntil([&] { return client->count(2) == sent; }));
        EXPECT_EQ(d_service->communicationServerOffline(), c.comm) << c.device << " " << c.status;
        EXPECT_EQ(d_service->guardTourServerOffline(), c.guard) << c.device << " " << c.status;
        EXPECT_EQ(d_service->scheduleServerOffline(), c.schedule) << c.device << " " << c.status;
    }
    EXPECT_TRUE(logged("Communication Server 1"));
    // A line without the device elements is reported, the rest goes on.
    const size_t reports = pwtest::reports().size();
    Controller::instance().queueEventUtf8("<DeviceMessage><ADV_Hid>1</ADV_Hid></DeviceMessage>");
    Controller::instance().queueEventUtf8("<DeviceMessage><ADV_Hid>1</ADV_Hid");
    ASSERT_TRUE(runUntil([&] { return client->count(2) == sent + 2; }));
    // One more, not two: missing elements fail a check, while the truncated line is only logged.
    // Both lines still reach the client as events.
    EXPECT_EQ(pwtest::reports().size(), reports + 1);
    EXPECT_TRUE(logged("Recieved xml of type DeviceMessage is missing critical data."));
    EXPECT_TRUE(logged("Failed to load root xml"));
}

// --- The link rules -----------------------------------------------------------------

TEST_F(PortwellServiceTest, OtherAddressWhileLinkedIsClosedAtOnce)
{
    auto client = loggedIn();
    RawClient other(d_port, "127.0.0.2");
    ASSERT_TRUE(runUntil([&] { return other.eof(); }));
    // Turned away on arrival: it gets no byte and takes no place among the pending connections.
    // The command after it shows that the existing link is untouched.
    EXPECT_EQ(other.bytesReceived(), 0u);
    EXPECT_EQ(d_service->pendingCount(), 0u);
    client->command(4, 5);
    EXPECT_TRUE(runUntil([&] { return journalCount("Lock 4 -> ") == 1; }));
}

TEST_F(PortwellServiceTest, SilentConnectionHoldsNoSlotAndIsClosedAfterTheTimeout)
{
    d_service->setPendingTimeout(400);
    RawClient silent(d_port, "127.0.0.2");
    // Makes sure that the silent connection was accepted first; otherwise the login below would
    // not prove that a pending connection leaves the way free for another address.
    ASSERT_TRUE(runUntil([&] { return d_service->pendingCount() == 1; }));
    auto client = loggedIn();
    EXPECT_EQ(d_service->clientAddress(), "127.0.0.1");
    ASSERT_TRUE(runUntil([&] { return silent.eof(); }, 3000));
    EXPECT_EQ(d_service->pendingCount(), 0u);
    EXPECT_TRUE(logged("closing the connection from 127.0.0.2: not up within 400 ms"));
    EXPECT_TRUE(d_service->hasWrapper());
}

TEST_F(PortwellServiceTest, AtMostEightPendingTheOldestMakesRoom)
{
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<RawClient>(d_port));
        // Waiting for each connection to be counted fixes their order, so that silent.front() is
        // certainly the oldest.
        ASSERT_TRUE(runUntil([&] { return d_service->pendingCount() == silent.size(); }));
    }
    RawClient ninth(d_port);
    ASSERT_TRUE(runUntil([&] { return silent.front()->eof(); }));
    EXPECT_EQ(d_service->pendingCount(), 8u);
    for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->eof());
    ninth.sendHello();
    EXPECT_TRUE(runUntil([&] { return ninth.has(1, "Tcp Connection Successfull."); }));
    // Once its hello is accepted, the ninth connection is the link and no longer pending: 8 - 1 =
    // 7.
    EXPECT_EQ(d_service->pendingCount(), 7u);
}

TEST_F(PortwellServiceTest, SameAddressReplacesTheLinkOnlyOnceUp)
{
    auto first = loggedIn();
    // A newcomer from the same address that never finishes its hello
    // touches neither the link nor the login.
    RawClient half(d_port);
    ASSERT_TRUE(runUntil([&] { return d_service->pendingCount() == 1; }));
    // An incomplete hello leaves the connection pending, which must not be enough to take over
    // from the link in use.
    half.sendRaw(svctest::hello().substr(0, 10));
    runFor(100);
    EXPECT_TRUE(d_service->hasWrapper());
    EXPECT_EQ(journalCount("CloseServer"), 0u);
    first->command(4, 5);
    EXPECT_TRUE(runUntil([&] { return journalCount("Lock 4 -> ") == 1; }));
    // A newcomer with a bad hello neither.
    RawClient bad(d_port);
    bad.sendRaw(svctest::hello(0xBEEFFEEE));
    ASSERT_TRUE(runUntil([&] { return bad.eof(); }));
    EXPECT_TRUE(d_service->hasWrapper());
    EXPECT_FALSE(first->eof());

    // A good one replaces it: the login ends, the old link closes, and the
    // next login message logs in again.
    RawClient second(d_port);
    second.sendHello();
    ASSERT_TRUE(runUntil([&] { return second.has(1, "Tcp Connection Successfull."); }));
    // Replacing the link ends the old client's login at once, and the login timer stays off: the
    // new client has to send its own credentials before WinPak is called again.
    EXPECT_FALSE(d_service->hasWrapper());
    EXPECT_FALSE(d_service->loginTimer().isRunning());
    EXPECT_EQ(journalCount("CloseServer"), 1u);
    EXPECT_TRUE(runUntil([&] { return first->eof(); }));
    second.login("operator", kPassword);
    EXPECT_TRUE(runUntil([&] { return second.has(1, "Server login succeeded"); }));
    EXPECT_EQ(journalCount("InitServer"), 2u);
}

// The address is judged again when a connection comes up, not just on arrival. This one was
// accepted while there was no link, but by the time its hello is complete another address holds
// the link, so it is closed without a greeting.
TEST_F(PortwellServiceTest, PendingFromAnotherAddressThatComesUpWhileLinkedIsClosed)
{
    RawClient early(d_port, "127.0.0.2");
    ASSERT_TRUE(runUntil([&] { return d_service->pendingCount() == 1; }));
    auto client = loggedIn();
    early.sendHello();
    ASSERT_TRUE(runUntil([&] { return early.eof(); }));
    EXPECT_FALSE(early.has(1, "Tcp Connection Successfull."));
    EXPECT_EQ(d_service->clientAddress(), "127.0.0.1");
    EXPECT_TRUE(d_service->hasWrapper());
}

TEST_F(PortwellServiceTest, OtherMessageTypesAreIgnored)
{
    auto client = loggedIn();
    const size_t lines = pwtest::logLines().size();
    // From a client the service acts on types 1 and 5. The list holds values between and above
    // them, and 200 also lies beyond the range of a signed byte.
    for (int type : {2, 3, 4, 6, 200}) client->send(static_cast<uint8_t>(type), "<x/>");
    // Handled after the ignored messages, so its call in the journal shows that they have been
    // read.
    client->command(4, 6);
    ASSERT_TRUE(runUntil([&] { return journalCount("Unlock 4 -> ") == 1; }));
    // Only the command's own line was logged.
    size_t added = 0;
    for (size_t i = lines; i < pwtest::logLines().size(); ++i)
        added += pwtest::logLines()[i].find("PortwellService") != std::string::npos;
    EXPECT_EQ(added, 1u);
}

TEST_F(PortwellServiceTest, DestructionEndsTheLoginAndClosesTheLink)
{
    auto client = loggedIn();
    d_service.reset();
    // Checked before the loop runs again: WinPak must be logged out by the destructor itself.
    // Closing the socket may take the loop, hence the wait before the next check. TearDown's reset
    // of the now empty pointer does nothing.
    EXPECT_EQ(journalCount("CloseServer"), 1u);
    runFor(20);
    EXPECT_TRUE(client->eof());
}

// A service whose handling of one message type fails with an exception:
// "boom" throws a standard exception, "bang" something else.
class ThrowingService : public PortwellService {
protected:
    void inspectPayload(const NS_COM::Payload& payload) override
    {
        // Lets everything but four-character command messages through, so logins and real commands
        // still work with this service. The size check also covers the index in the next line.
        if (payload.type != 5 || payload.data1.size() != 4) return;
        // An int is not derived from std::exception, so a handler for standard exceptions alone
        // would miss it.
        if (reinterpret_cast<const char*>(payload.data1.data())[1] == 'a') throw 42;
        throw std::length_error("GConstBuf:copyTo");
    }
};

TEST_F(PortwellServiceTest, ExceptionWhileHandlingAMessageEndsOnlyThatLink)
{
    // The new service is built before the old one is destroyed. They do not compete for a port,
    // since this one listens only from start on and takes any free port, which d_port then has to
    // follow.
    d_service = std::make_unique<ThrowingService>();
    d_service->setPort(0, htonl(INADDR_LOOPBACK));
    d_service->start();
    d_port = static_cast<uint16_t>(d_service->listener()->boundPort());
    const struct {
        const char* data;
        const char* log;
    } cases[] = {
        {"boom", "[WARN] PortwellService::handlePayload(127.0.0.1) - GConstBuf:copyTo while handling a "
                 "message of type 5 - closing the link"},
        {"bang", "[WARN] PortwellService::handlePayload(127.0.0.1) - unknown exception while handling a "
                 "message of type 5 - closing the link"},
    };
    size_t closes = 0;
    for (const auto& c : cases) {
        // A new login for each case, because the exception before it closed the link and ended the
        // session.
        auto client = loggedIn();
        client->send(5, c.data);
        ASSERT_TRUE(runUntil([&] { return client->eof(); })) << c.data;
        EXPECT_TRUE(logged(c.log)) << c.data;
        EXPECT_FALSE(d_service->hasLink()) << c.data;
        EXPECT_FALSE(d_service->hasWrapper()) << c.data;
        EXPECT_EQ(journalCount("CloseServer"), ++closes) << c.data;
    }
    // The service goes on with the next link.
    auto again = loggedIn();
    again->command(4, 5);
    EXPECT_TRUE(runUntil([&] { return journalCount("Lock 4 -> ") == 1; }));
}

TEST(PortwellServiceNames, TimersAreNamedAfterTheirDeclaringLine)
{
    // Declared before the service, so that it exists first and is destroyed last, the same order
    // as in the fixture.
    NS_KERN::StdKernel kernel(0, nullptr);
    PortwellService s;
    // The lower-case file name without its extension, a colon and a line number. Since the timers
    // are declared on different lines, their names differ, and a log line can tell them apart.
    const std::regex name("portwellservice:[0-9]+");
    EXPECT_TRUE(std::regex_match(s.pollTimer().d_name, name)) << s.pollTimer().d_name;
    EXPECT_TRUE(std::regex_match(s.loginTimer().d_name, name));
    EXPECT_TRUE(std::regex_match(s.restartTimer().d_name, name));
    EXPECT_NE(std::string(s.pollTimer().d_name), s.loginTimer().d_name);
}

} // namespace
