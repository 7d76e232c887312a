// The service runner on the real service control manager: a tiny program on
// the runner, staged in a bin folder of its own, installs itself as the
// service "vel_portwell", runs under the service control manager from start
// to stop, removes itself, and fails to reach the manager from a console.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core_readfile.h"
#include "core_tempdir.h"
#include "plat_childprocess.h"
#include "plat_servicecontrol_win.h"
#include "plat_process.h"
#include "plat_servicemanager.h"

namespace fs = std::filesystem;

namespace {

using coretest::readFile;
using plattest::Config;
using plattest::configOf;
using plattest::Manager;
using plattest::systemFolder;
using plattest::waitForText;
using Service = plattest::ServiceRef;

constexpr const char* kName = "vel_portwell";

// An installation tree: <root>\bin\vel_portwell.exe and <root>\work\logs.
struct Stage {
    std::string root;
    std::string exe;
    std::string log;
};

Stage makeStage()
{
    Stage s;
    const std::string made = coretest::makeTempDir(::testing::TempDir() + "/pw-runner-");
    EXPECT_FALSE(made.empty());
    // The path the program reads for itself: absolute, with the system's separators.
    s.root = fs::canonical(made).make_preferred().string() + "\\root";
    fs::create_directories(s.root + "\\bin");
    fs::create_directories(s.root + "\\work\\logs");
    s.exe = s.root + "\\bin\\vel_portwell.exe";
    fs::copy_file(SERVICE_BODY_EXE, s.exe);
    s.log = s.root + "\\work\\logs\\service.log";
    return s;
}

NS_PLAT::ChildRun runStaged(const Stage& s, const std::vector<std::string>& args)
{
    NS_PLAT::ProgramStart start;
    start.program = s.exe;
    start.args = args;
    return NS_PLAT::runProgram(start);
}

TEST(ServiceRunnerWin, FromAConsoleTheDispatcherCannotConnect)
{
    const Stage s = makeStage();
    const NS_PLAT::ChildRun r = runStaged(s, {});
    ASSERT_TRUE(r.ran);
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 1)) << r.status << r.out;
    const std::string line = "UTL::Service::runService - failed to start service control dispather for "
                             "'vel_portwell': " +
                             NS_PLAT::serviceErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_NE(readFile(s.log).find(line), std::string::npos) << readFile(s.log);
    EXPECT_EQ(readFile(s.log).find("body running"), std::string::npos);
    EXPECT_EQ(NS_PLAT::serviceErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT),
              NS_PLAT::errorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_FALSE(NS_PLAT::serviceErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).empty());
    EXPECT_EQ(NS_PLAT::serviceErrorText(ERROR_SUCCESS), "");
}

TEST(ServiceRunnerWin, InstallCountsOnlyAsTheFirstArgument)
{
    plattest::removeLeftOver(kName);
    const Stage s = makeStage();
    const NS_PLAT::ChildRun r = runStaged(s, {"x", "service-install"});
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 1)) << r.status << r.out;
    EXPECT_NE(readFile(s.log).find("failed to start service control dispather"), std::string::npos);
    Manager manager;
    Service service(manager, kName);
    EXPECT_EQ(service.get(), nullptr);
    EXPECT_EQ(service.openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST(ServiceRunnerWin, InstallStartStopAndRemove)
{
    plattest::removeLeftOver(kName);
    const Stage s = makeStage();

    // Installed with automatic start, normal error control, the quoted path
    // and the local system account.
    NS_PLAT::ChildRun r = runStaged(s, {"service-install"});
    ASSERT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.status << r.out << readFile(s.log);
    EXPECT_NE(readFile(s.log).find("UTL::Service::run - installed service 'vel_portwell' running '" + s.exe + "'"),
              std::string::npos)
        << readFile(s.log);
    Manager manager;
    ASSERT_NE(manager.get(), nullptr);
    {
        Service service(manager, kName);
        ASSERT_NE(service.get(), nullptr) << service.openError();
        const Config c = configOf(service);
        ASSERT_TRUE(c.read);
        EXPECT_EQ(c.serviceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(c.startType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(c.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
        EXPECT_EQ(c.binaryPath, "\"" + s.exe + "\"");
        EXPECT_EQ(c.displayName, "Velmora Portwell");
        EXPECT_TRUE(c.account.empty() || c.account == "LocalSystem") << c.account;
    }

    // What the system's own tool shows. Wine's sc has no "qc": there the
    // same facts are read from the service's registry key.
    NS_PLAT::ProgramStart sc;
    sc.program = systemFolder() + "\\sc.exe";
    sc.args = {"qc", kName};
    const NS_PLAT::ChildRun qc = NS_PLAT::runProgram(sc);
    ASSERT_TRUE(qc.ran);
    if (qc.out.find("SERVICE_NAME") != std::string::npos) {
        EXPECT_NE(qc.out.find("AUTO_START"), std::string::npos) << qc.out;
        EXPECT_NE(qc.out.find("\"" + s.exe + "\""), std::string::npos) << qc.out;
    } else {
        NS_PLAT::ProgramStart reg;
        reg.program = systemFolder() + "\\reg.exe";
        reg.args = {"query", "HKLM\\System\\CurrentControlSet\\Services\\vel_portwell"};
        const NS_PLAT::ChildRun key = NS_PLAT::runProgram(reg);
        ASSERT_TRUE(key.ran);
        EXPECT_TRUE(std::regex_search(key.out, std::regex("Start\\s+REG_DWORD\\s+0x2\\b"))) << key.out;
        EXPECT_NE(key.out.find("\"" + s.exe + "\""), std::string::npos) << key.out;
    }

    // A second install finds the service and changes nothing.
    r = runStaged(s, {"service-install"});
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.out;

    // Started by the manager it reaches RUNNING and runs the body in the
    // installation folder; a stop reaches STOPPED.
    {
        Service service(manager, kName);
        ASSERT_NE(service.get(), nullptr);
        if (!::StartServiceA(service.get(), 0, nullptr)) {
            // A fresh prefix may answer "locked" or "did not respond" to the
            // first start although the service runs.
            const DWORD e = ::GetLastError();
            EXPECT_TRUE(e == ERROR_SERVICE_DATABASE_LOCKED || e == ERROR_SERVICE_REQUEST_TIMEOUT) << e;
        }
        ASSERT_TRUE(service.waitFor(SERVICE_RUNNING)) << service.state() << readFile(s.log);
        ASSERT_TRUE(waitForText(s.log, "body running")) << readFile(s.log);

        SERVICE_STATUS status{};
        // Asking for the status is answered and changes nothing.
        EXPECT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)) << ::GetLastError();
        EXPECT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
        ASSERT_TRUE(service.waitFor(SERVICE_STOPPED)) << service.state() << readFile(s.log);
        ::QueryServiceStatus(service.get(), &status);
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);

        ASSERT_TRUE(waitForText(s.log, "==== Completed 'vel_portwell'")) << readFile(s.log);
        const std::string log = readFile(s.log);
        const size_t reg = log.find("RegisterServiceCtrlHandler");
        const size_t start = log.find("==== Start 'vel_portwell'");
        const size_t body = log.find("body running");
        const size_t stop = log.find("UTL::Service::controlHandler - SERVICE_CONTROL_STOP");
        const size_t done = log.find("==== Completed 'vel_portwell'");
        ASSERT_NE(reg, std::string::npos) << log;
        ASSERT_NE(start, std::string::npos) << log;
        ASSERT_NE(stop, std::string::npos) << log;
        EXPECT_LT(reg, start);
        EXPECT_LT(start, body);
        EXPECT_LT(body, stop);
        EXPECT_LT(stop, done);
        EXPECT_NE(log.find("body returning"), std::string::npos);
    }

    r = runStaged(s, {"service-remove"});
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.out << readFile(s.log);
    EXPECT_NE(readFile(s.log).find("UTL::Service::run - removed service 'vel_portwell'"), std::string::npos);
    {
        Service service(manager, kName);
        EXPECT_EQ(service.get(), nullptr);
        EXPECT_EQ(service.openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    }

    // Removing it again fails with both lines.
    r = runStaged(s, {"service-remove"});
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 1)) << r.out;
    const std::string log = readFile(s.log);
    EXPECT_NE(log.find("UTL::Service::remove - failed to open service 'vel_portwell': " +
                       NS_PLAT::serviceErrorText(ERROR_SERVICE_DOES_NOT_EXIST)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UTL::Service::run - failed to remove service 'vel_portwell'"), std::string::npos);
}

} // namespace
