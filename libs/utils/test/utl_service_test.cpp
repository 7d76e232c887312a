// The service runner on the in-memory service manager: install and remove,
// the dispatcher, the status order, the controls, console mode and its
// signal handlers, and a stop that arrives before the body runs. Error texts
// are the system's (the layer's own table on Linux, which its tests check).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_checkcapture.h"
#include "core_tempdir.h"
#include "core_dir.h"
#include "core_socketfunctions.h"
#include "core_v2masterlogger.h"
#include "plat_fakeservicemanager.h"
#include "plat_osdispositions.h"
#include "plat_signal.h"
#include "utl_service.h"

using namespace NS_PLAT;
using NS_UTL::Service;

namespace {

// Drives a Service through its run entry with hand-built argument lists and judges it by the
// return code, the statuses the fake manager received, the logged lines and the check reports. A
// Body supplies the two functions the runner calls: one that blocks until a flag is set, and one
// that sets it. In service mode the test thread calls run and dispatches controls, the body runs
// on the fake's service thread, and a controller thread sends controls once the body has entered.
// The line sink and the check reports are shared by the whole process, so SetUp empties both
// before a test starts.
const char* const kName = "vel_portwell";
const char* const kDisplay = "Velmora Portwell";

// A sink that any thread may write to while the test reads it.
class LineSink : public NS_CORE::LogImpl {
public:
    // Keeps only the text and drops type and source. The lines live in statics and not in the
    // object, so they outlast the sink when make() installs a new one.
    void log(NS_CORE::LogType, uint32_t, const char*, uint8_t, std::string_view text) override
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(text);
    }
    // A function-local static is initialised once even when two threads log first at the same
    // moment.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    // Hands out the list without locking, so a caller must hold mutex() for as long as it uses the
    // reference.
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    // The return value is built before the guard is released, so a caller can walk its copy while
    // other threads go on logging.
    static std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    // Compares whole lines and gives the first match: with lines a, b, a the index of a is 0.
    // Lines are only appended between clears, so indexes from separate calls can be compared to
    // prove an order.
    static size_t indexOf(const std::string& line)
    {
        const std::vector<std::string> all = copy();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == line) return i;
        return std::string::npos;
    }
    static bool has(const std::string& line) { return indexOf(line) != std::string::npos; }
};

// A body that runs until its stop function is called and returns a chosen code.
struct Body {
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> entered{false};
    // The value of stopFlag at the moment the body enters, which tells a stop passed on before the
    // start from one that came during the run.
    std::atomic<bool> stopSetAtEntry{false};
    std::atomic<bool> returned{false};
    // The stop function returns only once the body has returned, as when the
    // stopping thread is held up after setting the flag.
    bool holdStopUntilReturned = false;
    std::atomic<int> stopCalls{0};
    // The thread ids and args are plain fields: they are written before the flag that lets the
    // other side go on, and the tests read them after run has returned.
    std::thread::id stopThread;
    std::thread::id bodyThread;
    std::vector<std::string> args;
    int result = 0;

    // The function holds a pointer to this Body, so the Body must outlive the runner. Tests
    // declare it ahead of the service, which makes it the later one to be destroyed.
    Service::MainFunction main()
    {
        return [this](int argc, char** argv) {
            bodyThread = std::this_thread::get_id();
            for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
            // Sampled before entered is published. A controller that waits for entered and then
            // sends a stop can therefore never be mistaken for a stop that was there at entry.
            stopSetAtEntry = stopFlag.load();
            entered = true;
            while (!stopFlag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Lets a stop function that is being held up go on.
            returned = true;
            return result;
        };
    }
    Service::StopFunction stop()
    {
        return [this]() {
            stopThread = std::this_thread::get_id();
            ++stopCalls;
            stopFlag = true;
            // Bounds the hold, so a body that does not return cannot block the stopping thread for
            // good. When holdStopUntilReturned is false the loop ends at its first test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (holdStopUntilReturned && !returned.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    // Polls each millisecond for up to 20 seconds and gives false in place of hanging. Controller
    // threads call it before their first control, because a control sent sooner would test the
    // early-stop path instead.
    bool waitEntered() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!entered.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// The framework builds a new fixture for each test, so units, queued controls and reports in the
// fake do not carry over. Fixture members also outlive the locals of a test, so the fake is still
// there when a runner is destroyed.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_logs = coretest::makeTempDir(::testing::TempDir() + "/pw-service-");
        ASSERT_FALSE(d_logs.empty());
        // Sends check failures to pwtest::reports(), where a test can count them and compare their
        // text.
        NS_CORE::Assert::setFailureHandler(&pwtest::captureHandler);
        NS_CORE::Assert::setAssertLevel(1);
        pwtest::reports().clear();
        // The console line of the runner is a NORM line, off by default.
        NS_CORE::MasterLogger::setSeverity(NS_CORE::NORM, 4);
        NS_CORE::MasterLogger::setLogImpl(new LineSink);
        // The lines are static, so those of the previous test would still be there and could
        // satisfy a has() by accident.
        LineSink::clear();
    }

    // The runner, with the line sink put back in place of its file logger.
    std::unique_ptr<Service> make(Body& body, const std::string& workFolder = "")
    {
        auto service =
            std::make_unique<Service>(kName, kDisplay, d_logs, "service.log", body.main(), body.stop(), workFolder);
        // Must follow the construction: the constructor installs its own logger, and a sink set
        // before it would be replaced and see no lines.
        NS_CORE::MasterLogger::setLogImpl(new LineSink);
        return service;
    }

    // Takes args by value, so the strings are writable and live through the call. The closing null
    // is not counted: {"prog", "service-install"} gives argc 2 and an array of three pointers.
    int run(Service& service, std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return service.run(static_cast<int>(args.size()), argv.data());
    }

    // A failed lookup is recorded as a test failure but does not end the test, since the function
    // has a value to return.
    static std::string modulePath()
    {
        std::string path;
        EXPECT_TRUE(NS_CORE::Dir::getModuleFilename(path));
        return path;
    }

    std::string d_logs;
    FakeServiceManager d_fake;
};

// ---------------------------------------------------------------------------
// Construction

TEST_F(ServiceTest, ConstructorSetsTheWorkingFolderAndInstallsTheFileLogger)
{
    // Built without make() in this test, because the line sink would take the place of the file
    // logger that is being checked.
    Body body;
    // The test program lives in <build>/tests: less "tests" the build folder.
    auto service = std::make_unique<Service>(kName, kDisplay, d_logs, "service.log", body.main(), body.stop(), "tests");
    LOG(NS_CORE::INFO, "a line for the file");
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(PORTWELL_BINARY_DIR));
    // Read while the runner is still alive, so the line has to be in the file without waiting for
    // a close at destruction.
    std::ifstream in(d_logs + "/service.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("a line for the file"), std::string::npos) << text.str();
    EXPECT_EQ(Service::instance(), service.get());
    // The instance pointer follows the runner's lifetime, so a later test can build its own runner
    // and the static entries can tell that none exists.
    service.reset();
    EXPECT_EQ(Service::instance(), nullptr);
    EXPECT_EQ(pwtest::reports().size(), 0u);
}

TEST_F(ServiceTest, AWorkFolderThatIsNotTheExecutablesFolderIsACheckFailure)
{
    Body body;
    // Read here and not assumed, as the working folder belongs to the whole process and an earlier
    // test may have moved it.
    const auto before = std::filesystem::current_path();
    auto service = make(body, "bin");
    EXPECT_EQ(std::filesystem::current_path(), before);
    // A fatal check, because the next lines index the first element.
    ASSERT_EQ(pwtest::reports().size(), 1u);
    EXPECT_EQ(pwtest::reports()[0].condition, "CHECKF");
    EXPECT_EQ(pwtest::reports()[0].message, "bin");
}

// ---------------------------------------------------------------------------
// Install and remove

TEST_F(ServiceTest, InstallRegistersAnAutomaticServiceRunningTheQuotedExecutable)
{
    Body body;
    auto service = make(body);
    // The mode word is argv[1], so run installs and returns without entering the dispatcher.
    EXPECT_EQ(run(*service, {"prog", "service-install"}), 0);
    ASSERT_TRUE(d_fake.hasUnit(kName));
    const FakeServiceManager::Unit unit = d_fake.unit(kName);
    EXPECT_EQ(unit.displayName, kDisplay);
    // The quotes keep a path with blanks in one piece when the command line is split into words.
    EXPECT_EQ(unit.commandLine, "\"" + modulePath() + "\"");
    EXPECT_EQ(unit.serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(unit.startType, SERVICE_AUTO_START);
    EXPECT_EQ(unit.errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_FALSE(unit.hasAccount);
    EXPECT_TRUE(LineSink::has("UTL::Service::run - installed service 'vel_portwell' running '" + modulePath() + "'"));
    // Handles opened on the fake must be closed on every way out, so the failure tests check the
    // same count.
    EXPECT_EQ(d_fake.openHandles(), 0);
    EXPECT_FALSE(body.entered);
}

TEST_F(ServiceTest, InstallOfAnExistingServiceSucceedsAndLeavesItUnchanged)
{
    // Name, command line and start type all differ from what an install would write, so an
    // overwrite of any of them would show.
    d_fake.addUnit({kName, "Other", "\"/elsewhere/bin/x\"", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                    SERVICE_ERROR_NORMAL, false, ""});
    Body body;
    auto service = make(body);
    EXPECT_EQ(run(*service, {"prog", "service-install"}), 0);
    EXPECT_EQ(d_fake.unit(kName).commandLine, "\"/elsewhere/bin/x\"");
    EXPECT_EQ(d_fake.unit(kName).displayName, "Other");
    // The line names the path of the running program, though the stored unit still points
    // elsewhere.
    EXPECT_TRUE(LineSink::has("UTL::Service::run - installed service 'vel_portwell' running '" + modulePath() + "'"));
    EXPECT_EQ(d_fake.openHandles(), 0);
}

TEST_F(ServiceTest, InstallFailures)
{
    struct Case {
        FakeServiceManager::Call call;
        DWORD code;
        std::string line;
    };
    // Create fails with two different codes, which shows that the text follows the error code and
    // is not fixed for the call.
    const std::vector<Case> cases = {
        {FakeServiceManager::Call::OpenManager, ERROR_ACCESS_DENIED,
         "UTL::Service::install - failed to open service manager: " + serviceErrorText(ERROR_ACCESS_DENIED)},
        {FakeServiceManager::Call::Create, ERROR_ACCESS_DENIED,
         "UTL::Service::install - failed to create service 'vel_portwell': " + serviceErrorText(ERROR_ACCESS_DENIED)},
        {FakeServiceManager::Call::Create, ERROR_BAD_PATHNAME,
         "UTL::Service::install - failed to create service 'vel_portwell': " + serviceErrorText(ERROR_BAD_PATHNAME)},
    };
    Body body;
    auto service = make(body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The closing line of run is the same for all the cases, so one left from an earlier case
        // would hide that it is absent in this one.
        LineSink::clear();
        // Armed anew in each pass, since one runner serves all the cases.
        d_fake.failNext(c.call, c.code);
        EXPECT_EQ(run(*service, {"prog", "service-install"}), 1);
        EXPECT_TRUE(LineSink::has(c.line));
        EXPECT_TRUE(LineSink::has("UTL::Service::run - failed to install service 'vel_portwell' running '" +
                                  modulePath() + "'"));
        EXPECT_FALSE(d_fake.hasUnit(kName));
        EXPECT_EQ(d_fake.openHandles(), 0);
    }
}

TEST_F(ServiceTest, RemoveDeletesTheService)
{
    d_fake.addUnit({kName, kDisplay, "\"/x/bin/y\"", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                    SERVICE_ERROR_NORMAL, false, ""});
    Body body;
    auto service = make(body);
    EXPECT_EQ(run(*service, {"prog", "service-remove"}), 0);
    EXPECT_FALSE(d_fake.hasUnit(kName));
    EXPECT_TRUE(LineSink::has("UTL::Service::run - removed service 'vel_portwell'"));
    EXPECT_EQ(d_fake.openHandles(), 0);
}

TEST_F(ServiceTest, RemoveOfAMissingServiceLogsBothLinesAndFails)
{
    Body body;
    auto service = make(body);
    EXPECT_EQ(run(*service, {"prog", "service-remove"}), 1);
    const size_t open = LineSink::indexOf("UTL::Service::remove - failed to open service 'vel_portwell': " +
                                          serviceErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
    const size_t failed = LineSink::indexOf("UTL::Service::run - failed to remove service 'vel_portwell'");
    // Both must be found before they are compared. npos is the largest size_t, so with open at 3
    // and failed missing the order check would still pass.
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(open, failed);
    EXPECT_EQ(d_fake.openHandles(), 0);
}

TEST_F(ServiceTest, RemoveFailures)
{
    struct Case {
        FakeServiceManager::Call call;
        std::string line;
    };
    const std::vector<Case> cases = {
        {FakeServiceManager::Call::OpenManager,
         "UTL::Service::remove - failed to open service manager: " + serviceErrorText(ERROR_ACCESS_DENIED)},
        {FakeServiceManager::Call::Open,
         "UTL::Service::remove - failed to open service 'vel_portwell': " + serviceErrorText(ERROR_ACCESS_DENIED)},
        {FakeServiceManager::Call::Delete,
         "UTL::Service::remove - failed to delete service 'vel_portwell': " + serviceErrorText(ERROR_ACCESS_DENIED)},
    };
    // One unit serves all the cases, because a failed remove must leave it in place for the next
    // one.
    d_fake.addUnit({kName, kDisplay, "\"/x/bin/y\"", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                    SERVICE_ERROR_NORMAL, false, ""});
    Body body;
    auto service = make(body);
    // No clearing is needed between passes, as the expected lines differ from case to case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        d_fake.failNext(c.call, ERROR_ACCESS_DENIED);
        EXPECT_EQ(run(*service, {"prog", "service-remove"}), 1);
        EXPECT_TRUE(LineSink::has(c.line));
        EXPECT_TRUE(d_fake.hasUnit(kName));
        EXPECT_EQ(d_fake.openHandles(), 0);
    }
}

// ---------------------------------------------------------------------------
// Mode selection and the dispatcher

TEST_F(ServiceTest, ADispatcherThatCannotConnectGivesTheCritLineAndExitCode1)
{
    // Makes the connection to the manager fail, as when the program is started by hand without a
    // mode word.
    d_fake.setStartedByManager(false);
    Body body;
    auto service = make(body);
    EXPECT_EQ(run(*service, {"prog"}), 1);
    EXPECT_TRUE(LineSink::has("UTL::Service::runService - failed to start service control dispather for "
                              "'vel_portwell': " +
                              serviceErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)));
    EXPECT_FALSE(body.entered);
}

TEST_F(ServiceTest, CommandWordsSelectTheMode)
{
    // service-install and service-remove count only as argv[1]; anything else
    // without service-console is service mode, which fails here.
    d_fake.setStartedByManager(false);
    // The code tells which path ran: 7 is the body's own result, 1 the dispatcher's failure and 0
    // a finished install.
    struct Case {
        std::vector<std::string> args;
        int code;
        bool console;
    };
    // service-console counts in any position, argv[0] included, while a lone service-install is
    // argv[0] and is not taken. In the last row the install word at argv[1] wins over the console
    // word after it.
    const std::vector<Case> cases = {
        {{"prog", "x", "service-install"}, 1, false},
        {{"prog", "x", "service-remove"}, 1, false},
        {{"service-install"}, 1, false},
        {{"prog", "service-console"}, 7, true},
        {{"service-console"}, 7, true},
        {{"prog", "a", "b", "service-console"}, 7, true},
        {{"prog", "service-install", "service-console"}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " of " + std::to_string(c.args.size()));
        // A new Body for each row, since args are appended and entered is never reset.
        Body body;
        body.result = 7;
        body.stopFlag = true; // returns at once
        auto service = make(body);
        EXPECT_EQ(run(*service, c.args), c.code);
        EXPECT_EQ(body.entered.load(), c.console);
        if (c.console) {
            // In console mode the body gets the whole argument list, with the mode word still in
            // it.
            EXPECT_EQ(body.args, c.args);
        }
        EXPECT_EQ(LineSink::has("UTL::Service::runService - running 'vel_portwell' in console"), c.console);
        // The last row expects no console line and would otherwise find the one from the row
        // before it.
        LineSink::clear();
    }
}

TEST_F(ServiceTest, StopAndShutdownGiveTheStatusOrderAndTheBodysResult)
{
    for (DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
        const std::string name = control == SERVICE_CONTROL_STOP ? "SERVICE_CONTROL_STOP" : "SERVICE_CONTROL_SHUTDOWN";
        SCOPED_TRACE(name);
        // Used in place of d_fake, so that each pass starts with no reports. With a shared manager
        // the second pass would find eight statuses and not four.
        FakeServiceManager fake;
        LineSink::clear();
        // Set to a value other than 0, so the check further down can show that the service run
        // cleared it.
        NS_CORE::g_winsockExitCleanup = 1;
        Body body;
        body.result = 5;
        auto service = make(body);
        // run keeps the test thread until the service has ended, so the control has to come from
        // another thread.
        std::thread controller([&] {
            ASSERT_TRUE(body.waitEntered());
            fake.sendControl(control);
        });
        // In service mode run returns 0 because the dispatcher finished normally. The body's 5
        // travels in the STOPPED report instead.
        EXPECT_EQ(run(*service, {"prog"}), 0);
        controller.join();

        const std::vector<DWORD> states = fake.reportedStates();
        EXPECT_EQ(states,
                  (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
        const std::vector<SERVICE_STATUS> reports = fake.reports();
        ASSERT_EQ(reports.size(), 4u);
        for (const SERVICE_STATUS& s : reports) {
            EXPECT_EQ(s.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
            EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
            EXPECT_EQ(s.dwWin32ExitCode, 0u);
        }
        // The result appears only in the last report: STOP_PENDING is sent before the body has
        // given a code.
        EXPECT_EQ(reports[2].dwServiceSpecificExitCode, 0u);
        EXPECT_EQ(reports[3].dwServiceSpecificExitCode, 5u);

        // stop ran on the dispatching thread (the one that called run), the
        // body on the service thread.
        EXPECT_EQ(body.stopCalls.load(), 1);
        EXPECT_EQ(body.stopThread, std::this_thread::get_id());
        EXPECT_EQ(body.bodyThread, fake.serviceThread());
        EXPECT_NE(body.bodyThread, std::this_thread::get_id());
        // The service main gets the service name as its one argument, not the "prog" that was
        // passed to run.
        EXPECT_EQ(body.args, std::vector<std::string>{kName});
        EXPECT_EQ(NS_CORE::g_winsockExitCleanup, 0);

        // The three lines without a function name, and the control's name.
        const size_t reg = LineSink::indexOf("RegisterServiceCtrlHandler");
        const size_t start = LineSink::indexOf("==== Start 'vel_portwell'");
        const size_t ctl = LineSink::indexOf("UTL::Service::controlHandler - " + name);
        const size_t done = LineSink::indexOf("==== Completed 'vel_portwell'");
        ASSERT_NE(reg, std::string::npos);
        ASSERT_NE(start, std::string::npos);
        ASSERT_NE(ctl, std::string::npos);
        ASSERT_NE(done, std::string::npos);
        EXPECT_LT(reg, start);
        EXPECT_LT(start, ctl);
        EXPECT_LT(ctl, done);
        EXPECT_EQ(pwtest::reports().size(), 0u);
    }
}

TEST_F(ServiceTest, StopPendingIsReportedBeforeStoppedWhenTheBodyReturnsAtOnce)
{
    // The body returns while the control thread is still inside the stop
    // function: STOPPED waits for the STOP_PENDING report of that control.
    Body body;
    body.result = 1;
    // Keeps the control handler inside the stop function while the service thread already has the
    // body's result in hand, which is the order that could let STOPPED overtake.
    body.holdStopUntilReturned = true;
    auto service = make(body);
    std::thread controller([&] {
        ASSERT_TRUE(body.waitEntered());
        d_fake.sendControl(SERVICE_CONTROL_STOP);
    });
    EXPECT_EQ(run(*service, {"prog"}), 0);
    controller.join();
    EXPECT_TRUE(body.returned.load());
    EXPECT_EQ(d_fake.reportedStates(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(d_fake.reports().back().dwServiceSpecificExitCode, 1u);
}

TEST_F(ServiceTest, OtherControlsReportTheStatusUnchanged)
{
    struct Case {
        DWORD control;
        std::string line; // empty: none
        size_t checks;
        std::string message;
    };
    const std::vector<Case> cases = {
        {SERVICE_CONTROL_PAUSE, "UTL::Service::controlHandler - SERVICE_CONTROL_PAUSE", 1, ""},
        {SERVICE_CONTROL_CONTINUE, "UTL::Service::controlHandler - SERVICE_CONTROL_CONTINUE", 1, ""},
        {SERVICE_CONTROL_INTERROGATE, "UTL::Service::controlHandler - SERVICE_CONTROL_INTERROGATE", 0, ""},
        {200, "", 1, "200"},
    };
    Body body;
    body.result = 0;
    auto service = make(body);
    std::thread controller([&] {
        ASSERT_TRUE(body.waitEntered());
        // START_PENDING and RUNNING have been reported by now. The first control then waits for a
        // third report and the fourth control for a sixth.
        size_t expected = 2;
        for (const Case& c : cases) {
            d_fake.sendControl(c.control);
            ++expected;
            // Waiting for each report before the next control ties every report to one control and
            // keeps them all ahead of the stop.
            ASSERT_TRUE(d_fake.waitForReports(expected));
        }
        d_fake.sendControl(SERVICE_CONTROL_STOP);
    });
    EXPECT_EQ(run(*service, {"prog"}), 0);
    controller.join();

    // RUNNING appears five times: once from the start and once for each of the four controls.
    EXPECT_EQ(d_fake.reportedStates(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING, SERVICE_RUNNING,
                                  SERVICE_RUNNING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(body.stopCalls.load(), 1);
    std::vector<std::string> checkMessages;
    for (const pwtest::Report& r : pwtest::reports()) {
        EXPECT_EQ(r.condition, "CHECKF");
        EXPECT_EQ(r.file, "utl_service");
        checkMessages.push_back(r.message);
    }
    // Pause, continue and the unknown 200 raise one check each and interrogate raises none, in the
    // order in which they were sent.
    EXPECT_EQ(checkMessages, (std::vector<std::string>{"", "", "200"}));
    for (const Case& c : cases)
        if (!c.line.empty()) {
            EXPECT_TRUE(LineSink::has(c.line)) << c.line;
        }
}

TEST_F(ServiceTest, AFailedHandlerRegistrationEndsTheServiceMainWithoutRunningTheBody)
{
    d_fake.failNext(FakeServiceManager::Call::RegisterHandler, ERROR_ACCESS_DENIED);
    Body body;
    auto service = make(body);
    // The dispatcher did connect, so run gives 0 here, unlike the 1 of a failed connection. No
    // status can be reported, because a failed registration yields no handle to report with.
    EXPECT_EQ(run(*service, {"prog"}), 0);
    EXPECT_TRUE(LineSink::has("UTL::Service::serviceMain - failed to register control handler for 'vel_portwell': " +
                              serviceErrorText(ERROR_ACCESS_DENIED)));
    EXPECT_TRUE(d_fake.reports().empty());
    EXPECT_FALSE(body.entered);
}

TEST_F(ServiceTest, AStopBeforeTheBodyStartsIsPassedOnWhenItStarts)
{
    // STOP arrives while the service reports START_PENDING: the body finds
    // its stop already requested, and once STOP_PENDING is reported (which
    // the threads may order after RUNNING, or leave out when STOPPED came
    // first) the status never goes back to RUNNING.
    Body body;
    body.result = 9;
    auto service = make(body);
    // The hook is called for later statuses too; the flag limits it to one STOP, at the first
    // START_PENDING.
    bool hooked = false;
    d_fake.onStatus([&](const SERVICE_STATUS& s) {
        if (s.dwCurrentState != SERVICE_START_PENDING || hooked) return;
        hooked = true;
        d_fake.sendControl(SERVICE_CONTROL_STOP);
        // Holds the START_PENDING report until the runner has recorded the stop, so that the body
        // cannot start first. The deadline keeps a lost stop from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!service->stopRequested() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(run(*service, {"prog"}), 0);
    EXPECT_TRUE(body.stopSetAtEntry.load());
    // The handler only records the request, and the later pass-on must not add a second call.
    EXPECT_EQ(body.stopCalls.load(), 1);
    // stop was passed on by the service thread just before the body.
    EXPECT_EQ(body.stopThread, d_fake.serviceThread());

    const std::vector<DWORD> states = d_fake.reportedStates();
    // front() and back() are undefined on an empty vector, so this check is fatal.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), SERVICE_START_PENDING);
    EXPECT_EQ(states.back(), SERVICE_STOPPED);
    // START_PENDING, RUNNING, STOP_PENDING, STOPPED passes, while a RUNNING found after
    // STOP_PENDING fails.
    bool stopping = false;
    for (DWORD s : states) {
        if (s == SERVICE_STOP_PENDING) stopping = true;
        if (stopping) {
            EXPECT_NE(s, SERVICE_RUNNING);
        }
    }
    EXPECT_EQ(d_fake.reports().back().dwServiceSpecificExitCode, 9u);
}

TEST_F(ServiceTest, AStopQueuedBeforeTheDispatcherStartsIsNotLost)
{
    // Sent before a runner exists; the fake keeps the control until a dispatcher takes it, so no
    // controller thread is needed.
    d_fake.sendControl(SERVICE_CONTROL_STOP);
    Body body;
    body.result = 4;
    auto service = make(body);
    EXPECT_EQ(run(*service, {"prog"}), 0);
    EXPECT_EQ(body.stopCalls.load(), 1);
    // Only the end state is compared, since the thread order decides which states come before it.
    EXPECT_EQ(d_fake.reportedStates().back(), SERVICE_STOPPED);
    EXPECT_EQ(d_fake.reports().back().dwServiceSpecificExitCode, 4u);
}

TEST_F(ServiceTest, AStopHandledBeforeTheRegistrationReturnsIsReported)
{
    // The dispatcher may run the handler as soon as it is registered, before
    // the service main holds the status handle: the stop still shows as
    // START_PENDING, STOP_PENDING, STOPPED, and the body finds it at entry.
    d_fake.sendControl(SERVICE_CONTROL_STOP);
    Body body;
    body.result = 8;
    auto service = make(body);
    // Keeps the registration from returning until one control has been handled, so the handler is
    // sure to have run without a status handle.
    d_fake.onRegister([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (d_fake.handledControls() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(run(*service, {"prog"}), 0);
    EXPECT_TRUE(body.stopSetAtEntry.load());
    EXPECT_EQ(body.stopCalls.load(), 1);
    // An exact list is possible here, because the stop is known before the first report, and
    // RUNNING is left out.
    EXPECT_EQ(d_fake.reportedStates(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(d_fake.reports().back().dwServiceSpecificExitCode, 8u);
    EXPECT_TRUE(LineSink::has("UTL::Service::controlHandler - SERVICE_CONTROL_STOP"));
}

TEST_F(ServiceTest, ConcurrentReportsFromBothThreadsStayWhole)
{
    // The service thread and the control thread both write the status: every
    // report is a whole status and STOPPED comes last with the body's code.
    Body body;
    body.result = 3;
    auto service = make(body);
    std::thread controller([&] {
        ASSERT_TRUE(body.waitEntered());
        for (int i = 0; i < 200; ++i) d_fake.sendControl(SERVICE_CONTROL_INTERROGATE);
        d_fake.sendControl(SERVICE_CONTROL_STOP);
        // These race with the body's return, so some may reach the handler around the time of the
        // final report.
        for (int i = 0; i < 200; ++i) d_fake.sendControl(SERVICE_CONTROL_INTERROGATE);
    });
    EXPECT_EQ(run(*service, {"prog"}), 0);
    controller.join();
    const std::vector<SERVICE_STATUS> reports = d_fake.reports();
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(reports.back().dwServiceSpecificExitCode, 3u);
    // Goes over all reports but the last. The sum on the left keeps the bound right for an empty
    // list, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_NE(reports[i].dwCurrentState, SERVICE_STOPPED);
        // Code 3 in an earlier report would mean that a status was sent while the final one was
        // being written.
        EXPECT_EQ(reports[i].dwServiceSpecificExitCode, 0u);
    }
}

// ---------------------------------------------------------------------------
// Console mode

void markerInt(int) {}
// Does nothing, like markerInt: both serve only as addresses by which a restored handler is
// recognised.
void markerBreak(int) {}

TEST_F(ServiceTest, ConsoleSignalsStopTheBodyAndTheEarlierHandlersComeBack)
{
    for (int sig : {SIGINT, SIGTERM, NS_PLAT::BREAK_SIGNAL}) {
        SCOPED_TRACE(sig);
        LineSink::clear();
        const plattest::OsDispositions osBefore;
        const int sigs[3] = {SIGINT, SIGTERM, NS_PLAT::BREAK_SIGNAL};
        // Three different earlier settings, so that a handler restored to the wrong signal would
        // be noticed.
        NS_PLAT::signal(SIGINT, &markerInt);
        NS_PLAT::signal(SIGTERM, SIG_IGN);
        NS_PLAT::signal(NS_PLAT::BREAK_SIGNAL, &markerBreak);

        Body body;
        body.result = 6;
        auto service = make(body);
        std::atomic<bool> installed{false};
        std::thread controller([&] {
            ASSERT_TRUE(body.waitEntered());
            // While the body runs the runner's handler takes all three.
            bool all = true;
            for (int s : sigs) {
                // Setting a handler returns the previous one, so putting the runner's own handler
                // in again reads the current setting without changing it.
                NS_PLAT::SignalHandler h = NS_PLAT::signal(s, &Service::signalHandler);
                all = all && h == &Service::signalHandler;
            }
            installed = all;
            NS_PLAT::raiseSignal(sig);
        });
        // Console mode passes the body's result straight through, unlike service mode, where run
        // gives 0.
        EXPECT_EQ(run(*service, {"prog", "service-console"}), 6);
        controller.join();
        EXPECT_TRUE(installed.load());
        EXPECT_EQ(body.stopCalls.load(), 1);
        // stop ran on the layer's signal thread, not in the body's.
        EXPECT_NE(body.stopThread, std::this_thread::get_id());
        EXPECT_TRUE(LineSink::has("UTL::Service::signalHandler - " + std::to_string(sig)));
        EXPECT_TRUE(LineSink::has("UTL::Service::runService - running 'vel_portwell' in console"));

        // Reads the restored handler and leaves the default in its place, which also tidies up for
        // the next pass.
        EXPECT_EQ(NS_PLAT::signal(SIGINT, SIG_DFL), &markerInt);
        EXPECT_EQ(NS_PLAT::signal(SIGTERM, SIG_DFL), SIG_IGN);
        EXPECT_EQ(NS_PLAT::signal(NS_PLAT::BREAK_SIGNAL, SIG_DFL), &markerBreak);
        // The operating system's own dispositions were never touched.
        EXPECT_TRUE(plattest::OsDispositions() == osBefore);
        EXPECT_TRUE(d_fake.reports().empty());
    }
}

TEST_F(ServiceTest, AConsoleSignalBeforeTheBodyStartsIsPassedOnWhenItStarts)
{
    // A console signal that arrives once the runner exists but before the
    // body runs: stop is not called yet, and is passed on at the body's start.
    Body body;
    body.result = 2;
    auto service = make(body);
    // Called as a plain function on the test thread, with no run in progress; the request is only
    // recorded.
    Service::signalHandler(SIGINT);
    EXPECT_TRUE(service->stopRequested());
    EXPECT_EQ(body.stopCalls.load(), 0);
    EXPECT_EQ(run(*service, {"prog", "service-console"}), 2);
    EXPECT_TRUE(body.stopSetAtEntry.load());
    EXPECT_EQ(body.stopCalls.load(), 1);
    // Console mode runs the body on the thread that called run, and the delayed stop is called
    // there too.
    EXPECT_EQ(body.stopThread, std::this_thread::get_id());
    EXPECT_TRUE(LineSink::has("UTL::Service::signalHandler - 2"));
}

TEST_F(ServiceTest, SignalInstallFailureIsLoggedAndNothingIsRestored)
{
    {
        // Not a console signal on either system (21 is one on Windows).
        NS_UTL::Signal raw(1);
        EXPECT_FALSE(raw.installed());
    }
    // Checked after the block has closed, so the destructor has run: a handler that was never
    // installed must not be restored.
    EXPECT_TRUE(LineSink::has("UTL::Signal::Signal - failed to install signal handler for 1"));
    EXPECT_FALSE(LineSink::has("UTL::Signal::~Signal - failed to restore signal handler for 1"));
    {
        NS_UTL::Signals group;
    }
    // The call gives back the handler that was in force, which must be the default once the group
    // is gone.
    EXPECT_EQ(NS_PLAT::signal(SIGINT, SIG_DFL), SIG_DFL);
}

TEST_F(ServiceTest, StaticEntriesWithoutARunnerAreCheckFailures)
{
    // A runner left over from elsewhere would take the three calls below, and no checks would be
    // raised.
    ASSERT_EQ(Service::instance(), nullptr);
    char name[] = "vel_portwell";
    char* argv[] = {name, nullptr};
    Service::serviceMain(1, argv);
    Service::controlHandler(SERVICE_CONTROL_STOP);
    Service::signalHandler(SIGINT);
    // One report for each of the three entries, which also shows that each returned to its caller.
    EXPECT_EQ(pwtest::reports().size(), 3u);
    EXPECT_TRUE(d_fake.reports().empty());
}

} // namespace
