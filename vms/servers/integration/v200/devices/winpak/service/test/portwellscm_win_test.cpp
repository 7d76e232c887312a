// vel_portwell.exe under the service control manager: staged in an
// installation tree of its own it installs itself with automatic start and
// its quoted path, starts to RUNNING with its body running, stops to STOPPED
// with the body's end in the log, and removes itself; started from a console
// without "service-console" it cannot reach the manager.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core_readfile.h"
#include "core_tempdir.h"
#include "plat_childprocess.h"
#include "plat_servicecontrol_win.h"
#include "plat_servicemanager.h"

namespace fs = std::filesystem;

namespace {

using coretest::readFile;
using plattest::waitForText;

constexpr const char* kName = "vel_portwell";

// <root>\bin\vel_portwell.exe beside Latchkit.dll, <root>\settings and
// <root>\work\logs.
struct Tree {
    std::string root;
    std::string exe;
    std::string log;
};

Tree makeTree()
{
    Tree t;
    const std::string made = coretest::makeTempDir(::testing::TempDir() + "/pw-scm-");
    EXPECT_FALSE(made.empty());
    t.root = fs::canonical(made).make_preferred().string() + "\\portwell";
    fs::create_directories(t.root + "\\bin");
    fs::create_directories(t.root + "\\settings");
    fs::create_directories(t.root + "\\work\\logs");
    for (const char* file : {"vel_portwell.exe", "Latchkit.dll"})
        fs::copy_file(std::string(PORTWELL_STAGE_DIR) + "/bin/" + file, t.root + "\\bin\\" + file);
    t.exe = t.root + "\\bin\\vel_portwell.exe";
    t.log = t.root + "\\work\\logs\\service.log";
    return t;
}

NS_PLAT::ChildRun run(const Tree& t, const std::vector<std::string>& args)
{
    NS_PLAT::ProgramStart start;
    start.program = t.exe;
    start.args = args;
    return NS_PLAT::runProgram(start);
}

TEST(PortwellScm, FromAConsoleWithoutServiceConsoleTheDispatcherFailsWithExitCode1)
{
    const Tree t = makeTree();
    const NS_PLAT::ChildRun r = run(t, {});
    ASSERT_TRUE(r.ran);
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 1)) << r.status << r.out;
    const std::string line = "[CRIT] UTL::Service::runService - failed to start service control dispather for "
                             "'vel_portwell': " +
                             NS_PLAT::serviceErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(readFile(t.log).find("Run - Running"), std::string::npos);
}

TEST(PortwellScm, InstallStartStopAndRemove)
{
    plattest::removeLeftOver(kName);
    const Tree t = makeTree();

    NS_PLAT::ChildRun r = run(t, {"service-install"});
    ASSERT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.status << r.out << readFile(t.log);
    EXPECT_NE(readFile(t.log).find("UTL::Service::run - installed service 'vel_portwell' running '" + t.exe + "'"),
              std::string::npos)
        << readFile(t.log);

    plattest::Manager manager;
    ASSERT_NE(manager.get(), nullptr);
    // The service's handle is closed before the removal, which the system
    // otherwise holds back until the last handle is closed.
    auto service = std::make_unique<plattest::ServiceRef>(manager, kName);
    ASSERT_NE(service->get(), nullptr) << service->openError();
    const plattest::Config c = plattest::configOf(*service);
    ASSERT_TRUE(c.read);
    EXPECT_EQ(c.serviceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(c.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(c.binaryPath, "\"" + t.exe + "\"");
    EXPECT_EQ(c.displayName, "Velmora Portwell");
    EXPECT_TRUE(c.account.empty() || c.account == "LocalSystem") << c.account;

    if (!::StartServiceA(service->get(), 0, nullptr)) {
        // A fresh prefix may answer "locked" or "did not respond" to the
        // first start although the service runs.
        const DWORD e = ::GetLastError();
        EXPECT_TRUE(e == ERROR_SERVICE_DATABASE_LOCKED || e == ERROR_SERVICE_REQUEST_TIMEOUT) << e;
    }
    ASSERT_TRUE(service->waitFor(SERVICE_RUNNING)) << service->state() << readFile(t.log);
    // The body runs in the installation folder: its log is the tree's, and
    // the service object listens.
    ASSERT_TRUE(waitForText(t.log, "PortwellService::PortwellService")) << readFile(t.log);

    SERVICE_STATUS status{};
    EXPECT_TRUE(::ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    ASSERT_TRUE(service->waitFor(SERVICE_STOPPED)) << service->state() << readFile(t.log);
    ::QueryServiceStatus(service->get(), &status);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    ASSERT_TRUE(waitForText(t.log, "==== Completed 'vel_portwell'")) << readFile(t.log);

    const std::string log = readFile(t.log);
    std::vector<size_t> at;
    for (const char* line : {"RegisterServiceCtrlHandler\n", "==== Start 'vel_portwell'\n", "Run - Running\n",
                             "UTL::Service::controlHandler - SERVICE_CONTROL_STOP\n", "Stop - Stop\n",
                             "Run - Ended Successfully\n", "==== Completed 'vel_portwell'\n"}) {
        at.push_back(log.find(line));
        EXPECT_NE(at.back(), std::string::npos) << line << log;
    }
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << log;

    service.reset();
    r = run(t, {"service-remove"});
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.out << readFile(t.log);
    EXPECT_NE(readFile(t.log).find("UTL::Service::run - removed service 'vel_portwell'"), std::string::npos);
    plattest::ServiceRef gone(manager, kName);
    EXPECT_EQ(gone.get(), nullptr);
}

} // namespace
