// The systemd backend of the service-manager calls: unit file text, status
// datagrams, the unit folder operations, the dispatcher's refusal outside the
// service manager and error texts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <vector>

#include "core_readfile.h"
#include "plat_diagnostics.h"
#include "plat_notifysocket.h"
#include "plat_servicemanager.h"
#include "core_tempdir.h"

using namespace NS_PLAT;
namespace fs = std::filesystem;

namespace {

using coretest::readFile;

// A fresh folder that this test process removes at its end.
class TempDir {
public:
    TempDir()
    {
        const std::string made = coretest::makeTempDir(::testing::TempDir() + "/pw-plat-svc-");
        // Links in the path are resolved, so the tests can compare paths as plain strings. If no
        // folder could be made the path stays empty and the destructor does nothing.
        if (!made.empty()) d_path = fs::canonical(made).string();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!d_path.empty()) {
            // A test may have taken rights away from the folder, and removing its contents needs
            // them back. The error_code forms keep the destructor from throwing.
            fs::permissions(d_path, fs::perms::owner_all, ec);
            fs::remove_all(d_path, ec);
        }
    }
    const std::string& path() const { return d_path; }

private:
    std::string d_path;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // A null value unsets the variable. Objects for the same name may nest: they are destroyed in
    // reverse order, so each one puts back what it found.
    ScopedEnv(const char* name, const char* value) : d_name(name)
    {
        const char* old = std::getenv(name);
        // The text is copied because the pointer from getenv may not survive the setenv below. The
        // flag keeps a variable that was set but empty apart from one that was not set.
        if (old != nullptr) d_old = old, d_had = true;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (d_had)
            ::setenv(d_name.c_str(), d_old.c_str(), 1);
        else
            ::unsetenv(d_name.c_str());
    }

private:
    std::string d_name;
    std::string d_old;
    bool d_had = false;
};

// The code goes into the service-specific field; the other exit code field stays zero.
SERVICE_STATUS statusOf(DWORD state, DWORD code = 0)
{
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwServiceSpecificExitCode = code;
    return s;
}

TEST(PlatServiceManager, StatusDatagrams)
{
    struct Case {
        SERVICE_STATUS status;
        std::string text;
    };
    // An exit status is written only for a stopped service with a nonzero code, so RUNNING with 3
    // has none. The code is printed as a signed 32-bit number, which turns 0xFFFFFFFF into -1. A
    // state without a name, such as 99, appears as its number.
    const Case cases[] = {
        {statusOf(SERVICE_START_PENDING), "STATUS=START_PENDING"},
        {statusOf(SERVICE_RUNNING), "READY=1\nSTATUS=RUNNING"},
        {statusOf(SERVICE_STOP_PENDING), "STOPPING=1\nSTATUS=STOP_PENDING"},
        {statusOf(SERVICE_STOPPED), "STATUS=STOPPED"},
        {statusOf(SERVICE_STOPPED, 3), "STATUS=STOPPED\nEXIT_STATUS=3"},
        {statusOf(SERVICE_STOPPED, 0xFFFFFFFFu), "STATUS=STOPPED\nEXIT_STATUS=-1"},
        {statusOf(SERVICE_RUNNING, 3), "READY=1\nSTATUS=RUNNING"},
        {statusOf(SERVICE_PAUSED), "STATUS=PAUSED"},
        {statusOf(99), "STATUS=99"},
    };
    for (const Case& c : cases) EXPECT_EQ(systemd::notifyText(c.status), c.text);
}

TEST(PlatServiceManager, UnitFileText)
{
    std::string out, error;
    ASSERT_TRUE(systemd::unitFileText("Velmora Portwell", "\"/opt/pw/bin/vel_portwell\"", "", out, error));
    // The whole text is compared once, which fixes the order of the sections and shows that an
    // empty account gives no User line. The later cases look for single lines only.
    EXPECT_EQ(out, "[Unit]\nDescription=Velmora Portwell\n\n[Service]\nType=notify\nWorkingDirectory=/opt/pw\n"
                   "ExecStart=\"/opt/pw/bin/vel_portwell\"\n\n[Install]\nWantedBy=multi-user.target\n");

    // Specifiers are doubled; blanks and variable signs stay as they are.
    ASSERT_TRUE(systemd::unitFileText("100% Portwell", "\"/opt/p w/$x%n/bin/vel\"", "svc_user", out, error));
    EXPECT_NE(out.find("Description=100%% Portwell\n"), std::string::npos) << out;
    // systemd expands %n in a unit file to the unit's name, so a folder really called that must be
    // written as %%n to survive.
    EXPECT_NE(out.find("ExecStart=\"/opt/p w/$x%%n/bin/vel\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nUser=svc_user\n"), std::string::npos) << out;

    // An unquoted command line is the path itself.
    ASSERT_TRUE(systemd::unitFileText("P", "/opt/bin/vel", "", out, error));
    EXPECT_NE(out.find("ExecStart=\"/opt/bin/vel\"\n"), std::string::npos);

    // The service works in the parent of the executable's folder, written as
    // it is (the setting takes no quotes) with its specifiers doubled.
    struct Folder {
        std::string command, line;
    };
    // Two path parts are taken off: /opt/pw/bin/vel_portwell loses the file and then bin, leaving
    // /opt/pw. At the top there is nothing more to take off, so /bin/vel and /vel both give the
    // root folder.
    const Folder folders[] = {
        {"\"/opt/pw/bin/vel_portwell\"", "\nWorkingDirectory=/opt/pw\n"},
        {"\"/opt/bin/vel\"", "\nWorkingDirectory=/opt\n"},
        {"\"/opt/pw/tools/vel\"", "\nWorkingDirectory=/opt/pw\n"},
        {"\"/bin/vel\"", "\nWorkingDirectory=/\n"},
        {"\"/vel\"", "\nWorkingDirectory=/\n"},
        {"\"/opt/p w/$x%n/bin/vel\"", "\nWorkingDirectory=/opt/p w/$x%%n\n"},
    };
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.command);
        ASSERT_TRUE(systemd::unitFileText("P", f.command, "", out, error)) << error;
        // The line ends on both sides of the expected text make it match a complete line and not a
        // part of a longer one.
        EXPECT_NE(out.find(f.line), std::string::npos) << out;
    }

    struct Refused {
        std::string display, command, account, reason;
    };
    // A line end in the display name, command or account would begin a setting of its own in the
    // unit file, so each of them is tried. The remaining rows are paths the unit file could not
    // carry unchanged, or that are relative or empty. The last column is a piece of the expected
    // message, not all of it.
    const Refused refused[] = {
        {"P", "\"/opt/bin/a\nExecStartPre=/bin/evil\"", "", "control character or a line end"},
        {"P", "\"/opt/bin/a\rb\"", "", "control character or a line end"},
        {"P\nExecStart=/bin/evil", "\"/opt/bin/a\"", "", "display name holds a control character"},
        {"P", "\"/opt/bin/a\"", "root\nGroup=x", "account name holds a control character"},
        {"P", "\"bin/a\"", "", "is not absolute"},
        {"P", "\"\"", "", "is empty"},
        {"P", "\"/opt/b\"in/a\"", "", "holds a quote or a backslash"},
        {"P", "\"/opt/b\\in/a\"", "", "holds a quote or a backslash"},
        {"P", "\"/opt/b'in/a\"", "", "holds a quote or a backslash"},
        // The unit file would lose the trailing blank of the folder.
        {"P", "\"/opt/pw /bin/a\"", "", "ends in a blank"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.reason);
        // Emptied so that the text of the row before cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(systemd::unitFileText(r.display, r.command, r.account, out, error));
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    }
}

TEST(PlatServiceManager, NotifyDatagramsReachPathAndAbstractSockets)
{
    TempDir dir;
    // A leading @ names a Linux abstract socket, which has no file. Such names are shared with
    // other processes, so the process id keeps this one apart from a parallel run.
    for (const std::string& address : {dir.path() + "/notify", "@pw-plat-notify-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(address);
        // Bound before the send: the datagram then waits in the socket's queue, and one thread can
        // send first and receive afterwards.
        plattest::NotifySocket socket(address);
        ASSERT_TRUE(socket.bound());
        EXPECT_EQ(systemd::sendNotify(address, "READY=1\nSTATUS=RUNNING"), 0);
        // Empty when nothing arrives.
        EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=RUNNING");
    }
    // An address must start with a slash or an @; other forms are refused before any path is
    // looked up.
    EXPECT_EQ(systemd::sendNotify("relative/path", "X"), EAFNOSUPPORT);
    // 201 characters do not fit the 108 bytes Linux has for a socket path. The name must be
    // refused, not cut short.
    EXPECT_EQ(systemd::sendNotify("/" + std::string(200, 'x'), "X"), ENAMETOOLONG);
    // The address is well formed but no socket is there, so only some nonzero error is asked for.
    EXPECT_NE(systemd::sendNotify(dir.path() + "/nobody", "X"), 0);
}

TEST(PlatServiceManager, UnitFolderOperations)
{
    TempDir dir;
    ScopedEnv unitDir("PORTWELL_UNIT_DIR", dir.path().c_str());
    // Unset so that an account from the caller's own environment cannot get into these units.
    ScopedEnv user("PORTWELL_SERVICE_USER", nullptr);
    EXPECT_EQ(systemd::unitDir(), dir.path());

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);

    // Started on demand: no enable link.
    SC_HANDLE svc = CreateServiceA(manager, "pw_demand", "Demand", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "\"/opt/bin/x\"", nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    EXPECT_TRUE(fs::exists(dir.path() + "/pw_demand.service"));
    // The enable link in this folder is what makes systemd start a unit at boot, so a service
    // started on demand must not have one.
    EXPECT_FALSE(fs::exists(dir.path() + "/multi-user.target.wants/pw_demand.service"));
    EXPECT_TRUE(CloseServiceHandle(svc));

    // A stale enable link of the same name is replaced.
    fs::create_directories(dir.path() + "/multi-user.target.wants");
    // The link is there although its target is not. A plain existence check follows links and
    // would miss it, and creating the new link would then fail on the name.
    fs::create_symlink("/nowhere", dir.path() + "/multi-user.target.wants/pw_auto.service");
    svc = CreateServiceA(manager, "pw_auto", "Auto", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                         SERVICE_ERROR_NORMAL, "\"/opt/bin/x\"", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(fs::read_symlink(dir.path() + "/multi-user.target.wants/pw_auto.service").string(),
              dir.path() + "/pw_auto.service");
    EXPECT_TRUE(CloseServiceHandle(svc));

    // Exists, left unchanged.
    const std::string before = readFile(dir.path() + "/pw_auto.service");
    // Display name and command differ from the first call, so an overwrite would show in the
    // comparison of the file below.
    EXPECT_EQ(CreateServiceA(manager, "pw_auto", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "\"/opt/bin/y\"", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(readFile(dir.path() + "/pw_auto.service"), before);

    // Names that are no unit name.
    for (const char* bad : {"", "a/b", "../x", "a b", "a\nb"}) {
        // The slash forms would name a file outside the unit folder or below it, and a blank or a
        // line end is not allowed in a unit name. The empty name must be refused as well.
        EXPECT_EQ(CreateServiceA(manager, bad, "X", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, "\"/opt/bin/x\"", nullptr, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
    }
    // A display name with a line end is refused as a parameter.
    EXPECT_EQ(CreateServiceA(manager, "pw_disp", "A\nB", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "\"/opt/bin/x\"", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The refusal has to come before anything is written, so no half-made unit stays behind.
    EXPECT_FALSE(fs::exists(dir.path() + "/pw_disp.service"));

    // Open and delete; a unit that went away meanwhile does not exist.
    svc = OpenServiceA(manager, "pw_auto", SERVICE_ALL_ACCESS);
    ASSERT_NE(svc, nullptr);
    EXPECT_TRUE(DeleteService(svc));
    EXPECT_FALSE(fs::exists(dir.path() + "/pw_auto.service"));
    // Asked with is_symlink because exists follows the link: with the unit gone, a forgotten link
    // would dangle and exists would report it as absent.
    EXPECT_FALSE(fs::is_symlink(dir.path() + "/multi-user.target.wants/pw_auto.service"));
    // The handle outlives the unit. A second delete reports the missing service, and the handle
    // still has to be closed, which succeeds.
    EXPECT_FALSE(DeleteService(svc));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(CloseServiceHandle(svc));
    EXPECT_EQ(OpenServiceA(manager, "pw_auto", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // Handles of the wrong kind.
    EXPECT_FALSE(CloseServiceHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The manager handle is valid but of the wrong kind, so a handle's kind is checked and not
    // just whether it is null. The refused call leaves it open for the close below.
    EXPECT_FALSE(DeleteService(manager));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST(PlatServiceManager, TheUnitFolderMustExist)
{
    TempDir dir;
    {
        ScopedEnv unitDir("PORTWELL_UNIT_DIR", (dir.path() + "/missing").c_str());
        EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
        // An errno without a service error of its own travels combined with ERROR_SYSTEM_BASE, and
        // serviceErrorText gets the errno back out for its text. A folder without write permission
        // has its own code instead, ERROR_ACCESS_DENIED.
        EXPECT_EQ(GetLastError(), ERROR_SYSTEM_BASE | ENOENT);
        EXPECT_EQ(serviceErrorText(GetLastError()), std::strerror(ENOENT));
    }
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is used as the unit folder.
    std::ofstream(dir.path() + "/file") << "x";
    ScopedEnv unitDir("PORTWELL_UNIT_DIR", (dir.path() + "/file").c_str());
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SYSTEM_BASE | ENOTDIR);
}

TEST(PlatServiceManager, AFolderTheCallerCannotWriteIsAccessDenied)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    TempDir dir;
    fs::create_directories(dir.path() + "/ro");
    // Reading and entering stay allowed, which leaves the missing write permission as the one
    // reason for the refusal. The parent folder stays writable, so cleanup can still remove this
    // one.
    fs::permissions(dir.path() + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    ScopedEnv unitDir("PORTWELL_UNIT_DIR", (dir.path() + "/ro").c_str());
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(PlatServiceManager, TheAccountMustBeAUserOfThisMachine)
{
    TempDir dir;
    ScopedEnv unitDir("PORTWELL_UNIT_DIR", dir.path().c_str());
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    // The last three contain the name of a real user, so a check that trimmed or split the text
    // would wrongly accept them.
    for (const char* bad : {"pw-no-such-account", "-root", "root;x", "root x"}) {
        // Set anew in each round and restored at its end, before the next name is tried.
        ScopedEnv user("PORTWELL_SERVICE_USER", bad);
        EXPECT_EQ(CreateServiceA(manager, "pw_acct", "A", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "\"/opt/bin/x\"", nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_ACCOUNT) << bad;
    }
    // Neither a unit nor a folder for enable links was made, so the account is checked before the
    // first write.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // An account the caller names wins over the environment.
    ScopedEnv user("PORTWELL_SERVICE_USER", "pw-no-such-account");
    // The variable still names an account that was refused above, so a success here shows that it
    // was not used.
    SC_HANDLE svc =
        CreateServiceA(manager, "pw_acct", "A", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                       SERVICE_ERROR_NORMAL, "\"/opt/bin/x\"", nullptr, nullptr, nullptr, "root", nullptr);
    ASSERT_NE(svc, nullptr);
    EXPECT_NE(readFile(dir.path() + "/pw_acct.service").find("\nUser=root\n"), std::string::npos);
    CloseServiceHandle(svc);
    CloseServiceHandle(manager);
}

// Held while a line is appended, so the handler may be called from several threads at once.
std::mutex g_diagMutex;
std::vector<std::string> g_diagnostics;
void recordDiagnostic(int, const char* text)
{
    std::lock_guard<std::mutex> lock(g_diagMutex);
    g_diagnostics.emplace_back(text);
}

TEST(PlatServiceManager, TheManagerReloadsOnlyForTheSystemFolderWhileSystemdRuns)
{
    TempDir dir;
    // The second argument is the folder whose existence tells that systemd is running; the
    // temporary folder plays that part here. A reload needs both this folder and the default unit
    // folder, and each of the next two checks takes one of them away.
    EXPECT_TRUE(systemd::reloadWanted(systemd::DefaultUnitDir, dir.path()));
    EXPECT_FALSE(systemd::reloadWanted(dir.path(), dir.path()));
    EXPECT_FALSE(systemd::reloadWanted(systemd::DefaultUnitDir, dir.path() + "/missing"));
}

TEST(PlatServiceManager, AFailedReloadIsReportedAndNotFatal)
{
    TempDir dir;
    const std::string tool = dir.path() + "/systemctl";
    const DiagnosticHandler before = setDiagnosticHandler(&recordDiagnostic);
    struct Case {
        int exitCode;
        bool ok;
        std::string line;
    };
    for (const Case& c : {Case{0, true, ""}, Case{3, false, "systemctl daemon-reload failed with exit code 3"}}) {
        std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > '" << dir.path() << "/args'\nexit " << c.exitCode << "\n";
        // A new file has no execute permission, and without it the tool could not be started by
        // name.
        fs::permissions(tool, fs::perms::owner_all);
        // With only this folder on the PATH the script is found in place of the machine's real
        // systemctl.
        ScopedEnv path("PATH", dir.path().c_str());
        g_diagnostics.clear();
        EXPECT_EQ(systemd::daemonReload(), c.ok);
        EXPECT_EQ(readFile(dir.path() + "/args"), "daemon-reload\n");
        // A successful reload must stay silent; a failed one gives exactly one line, which carries
        // the exit code.
        if (c.ok) {
            EXPECT_TRUE(g_diagnostics.empty());
        } else {
            ASSERT_EQ(g_diagnostics.size(), 1u);
            EXPECT_EQ(g_diagnostics[0], c.line);
        }
    }
    {
        // With the script gone the PATH holds no systemctl at all. That is a failure to start and
        // has a message of its own, different from a tool that ran and failed.
        fs::remove(tool);
        ScopedEnv path("PATH", dir.path().c_str());
        g_diagnostics.clear();
        EXPECT_FALSE(systemd::daemonReload());
        ASSERT_EQ(g_diagnostics.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix. The rest is the system's own wording and is left open.
        EXPECT_EQ(g_diagnostics[0].rfind("systemctl daemon-reload could not be run: ", 0), 0u) << g_diagnostics[0];
    }
    setDiagnosticHandler(before);
}

// These two only fill the places for a service main and a control handler. The calls they are
// passed to are expected to fail.
void unusedMain(DWORD, char**) {}
void unusedHandler(DWORD) {}

TEST(PlatServiceManager, TheDispatcherNeedsTheServiceManager)
{
    // systemd sets both variables for the services it starts. A test run inside such a service
    // would inherit them and look as if it had a service manager.
    ScopedEnv notify("NOTIFY_SOCKET", nullptr);
    ScopedEnv invocation("INVOCATION_ID", nullptr);
    // The row of null pointers ends the table, as the dispatcher gets no count.
    const SERVICE_TABLE_ENTRYA table[] = {{"pw", &unusedMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(serviceErrorText(GetLastError()), "The service process could not connect to the service controller.");
    EXPECT_EQ(RegisterServiceCtrlHandlerA("pw", &unusedHandler), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    const SERVICE_STATUS s = statusOf(SERVICE_RUNNING);
    // Null is what the failed registration above returned. A program that passes it on gets an
    // invalid handle error and no status is sent.
    EXPECT_FALSE(SetServiceStatus(nullptr, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatServiceManager, ErrorTexts)
{
    EXPECT_EQ(serviceErrorText(ERROR_SUCCESS), "");
    EXPECT_EQ(serviceErrorText(ERROR_ACCESS_DENIED), "Access is denied.");
    EXPECT_EQ(serviceErrorText(ERROR_SERVICE_EXISTS), "The specified service already exists.");
    EXPECT_EQ(serviceErrorText(ERROR_SERVICE_DOES_NOT_EXIST),
              "The specified service does not exist as an installed service.");
    // The base is taken off again and the rest is looked up as an errno.
    EXPECT_EQ(serviceErrorText(ERROR_SYSTEM_BASE | ENOSPC), std::strerror(ENOSPC));
    // A code without a text still yields a message with its number, so a log line is never blank
    // for an error.
    EXPECT_EQ(serviceErrorText(4242), "Unknown error 4242.");
}

} // namespace
