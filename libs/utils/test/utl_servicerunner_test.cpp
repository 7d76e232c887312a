// The service runner on the real service-manager backend: a tiny program on
// the runner, staged in a bin folder of its own, installs and removes its unit
// in a temporary unit folder, runs under a notification socket that the test
// holds, and runs in the console until a signal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_readfile.h"
#include "core_tempdir.h"
#include "plat_notifysocket.h"
#include "plat_signal.h"

// Runs a copy of a small program as a child process and judges it from outside, by exit code,
// output, log text, unit folder and notification messages. makeStage builds a new tree for it,
// spawn starts it there with a filtered environment, and waitExit collects it; runToEnd joins the
// last two. Tests that signal a running child first wait for a log line or a notification, since
// an earlier signal could arrive before the program handles it. The output files are truncated at
// each start and so hold the last run only.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using coretest::readFile;
using plattest::NotifySocket;

// The search goes on behind the inserted text, so a replacement that contains the searched piece
// is not expanded again: with % to %%, "2 %n" becomes "2 %%n" and the loop ends. The searched
// piece must not be empty, as it would be found at every position without end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// An installation tree: <root>/bin/vel_portwell and <root>/work/logs.
struct Stage {
    std::string root;
    std::string exe;
    std::string log;
    // Lies beside root and not in it, like the output files, so unusual characters in the root
    // folder's name do not get into these paths.
    std::string units;
    std::string out;
    std::string err;
};

// A folder other than "bin" for the executable makes the program's own folder check fail, which
// one test needs. The log folder is made under root in either case.
Stage makeStage(const std::string& folderName = "root", const std::string& exeFolder = "bin")
{
    Stage s;
    const std::string made = coretest::makeTempDir(::testing::TempDir() + "/pw-runner-");
    // A non-fatal check, because the framework's fatal ones need a function that returns void.
    EXPECT_FALSE(made.empty());
    // The path the program reads for itself has no doubled or trailing separators.
    const std::string base = fs::canonical(made).string();
    s.root = base + "/" + folderName;
    fs::create_directories(s.root + "/" + exeFolder);
    fs::create_directories(s.root + "/work/logs");
    s.exe = s.root + "/" + exeFolder + "/vel_portwell";
    // A copy and not the built program itself, since the path the program finds for itself has to
    // lie in this tree.
    fs::copy_file(SERVICE_BODY_EXE, s.exe);
    // Mode 0755: everything for the owner, read and execute for group and others.
    fs::permissions(s.exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    s.log = s.root + "/work/logs/service.log";
    s.units = base + "/units";
    fs::create_directories(s.units);
    s.out = base + "/stdout";
    s.err = base + "/stderr";
    return s;
}

// Starts the staged program with argv (argv[0] included) and an environment
// without any service-manager variables of the test's own, plus env; from
// startFolder when one is named.
pid_t spawn(const Stage& s, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& startFolder = "")
{
    // A NOTIFY_SOCKET or INVOCATION_ID inherited from the test's own surroundings would make the
    // child take itself for one started by the service manager. The = at the end makes each entry
    // match a whole variable name.
    static const char* const kDropped[] = {
        "NOTIFY_SOCKET=", "INVOCATION_ID=", "PORTWELL_UNIT_DIR=", "PORTWELL_SERVICE_USER=",
        "PW_BODY_EXIT=",  "LISTEN_FDS=",    "LISTEN_PID="};
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const char* d : kDropped)
            if (std::strncmp(*e, d, std::strlen(d)) == 0) keep = false;
        if (keep) envStrings.emplace_back(*e);
    }
    // Added after the filter, so the test can set the very names that were dropped, without a
    // second, inherited entry for them.
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp, argv;
    // Pointers are taken only once the list is complete, because a later insertion could move the
    // strings.
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = args;
    for (std::string& a : argCopy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The strings and arrays are built before the fork. In a process with several threads the
    // child may make only async-signal-safe calls until it execs, and allocating memory is not one
    // of them.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ignored signals and the signal mask survive an exec, so without a reset the child could
        // miss the signals that the tests send.
        NS_PLAT::resetSignalsForExec();
        const int out = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and the buffered output copied from the parent. The codes
        // 125 to 127 mark a failed setup step and differ from the codes the tests expect of the
        // program.
        if (out < 0 || err < 0) ::_exit(126);
        if (!startFolder.empty() && ::chdir(startFolder.c_str()) != 0) ::_exit(125);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(s.exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The exit code, or 128 + the signal that ended the process.
int waitExit(pid_t pid)
{
    int status = 0;
    // A signal that arrives in the test process can interrupt the wait, which is then simply taken
    // up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGTERM, number 15, gives 143 and so cannot be confused with a body's exit
    // code such as 7.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits without a time limit, so it suits only runs that end by themselves, such as install,
// remove or a failed start.
int runToEnd(const Stage& s, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& startFolder = "")
{
    return waitExit(spawn(s, args, env, startFolder));
}

// Reads the whole file again every 5 milliseconds, so a piece written in two parts is still found.
// Gives false after 30 seconds.
bool waitForText(const std::string& path, const std::string& piece)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readFile(path).find(piece) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The link exists only while the process does, so this has to be called before the child is
// collected. On an error the path is empty and the caller's comparison fails without an exception.
std::string cwdOf(pid_t pid)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
}

// Tries the PATH folders in order and leaves out empty entries: "/a::/b" looks in /a and then in
// /b. An unset PATH falls back to the two usual folders.
bool haveTool(const char* name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Install and remove

TEST(ServiceRunner, InstallWritesTheUnitAndItsLinkOnceAndRemoveTakesBoth)
{
    const Stage s = makeStage();
    const std::vector<std::string> env = {"PORTWELL_UNIT_DIR=" + s.units};
    const std::string unit = s.units + "/vel_portwell.service";
    const std::string link = s.units + "/multi-user.target.wants/vel_portwell.service";

    ASSERT_EQ(runToEnd(s, {s.exe, "service-install"}, env), 0) << readFile(s.out) << readFile(s.log);
    EXPECT_EQ(readFile(s.out), "");
    EXPECT_EQ(readFile(s.err), "");
    // The whole unit is compared with the template after both placeholders have been filled with
    // this stage's paths.
    EXPECT_EQ(readFile(unit),
              replaceAll(replaceAll(readFile(SERVICE_GOLDEN_UNIT), "@EXECUTABLE@", s.exe), "@ROOT@", s.root));
    struct stat st {};
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so one of those would
    // fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec).string(), unit);
    EXPECT_NE(readFile(s.log).find("UTL::Service::run - installed service 'vel_portwell' running '" + s.exe + "'"),
              std::string::npos)
        << readFile(s.log);
    // Nothing but the unit, its link folder and no temporary file.
    size_t entries = 0;
    // The iteration does not go into subfolders, so the link's folder counts as one entry and the
    // unit as the other.
    for (const auto& e : fs::directory_iterator(s.units)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);

    // A second install finds the unit and changes nothing.
    const std::string before = readFile(unit);
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    // A file that is rewritten and renamed into place can have the same text but gets another
    // inode, which the text comparison alone would miss.
    const ino_t inode = st.st_ino;
    ASSERT_EQ(runToEnd(s, {s.exe, "service-install"}, env), 0);
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(readFile(unit), before);

    ASSERT_EQ(runToEnd(s, {s.exe, "service-remove"}, env), 0);
    EXPECT_FALSE(fs::exists(unit));
    // Looks at the link itself. exists() follows links and would also say false for one left
    // dangling after its unit was deleted.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_NE(readFile(s.log).find("UTL::Service::run - removed service 'vel_portwell'"), std::string::npos);

    // Removing it again fails with both lines.
    ASSERT_EQ(runToEnd(s, {s.exe, "service-remove"}, env), 1);
    const std::string log = readFile(s.log);
    EXPECT_NE(log.find("UTL::Service::remove - failed to open service 'vel_portwell': The specified service does not "
                       "exist as an installed service."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UTL::Service::run - failed to remove service 'vel_portwell'"), std::string::npos);
}

TEST(ServiceRunner, TheServiceManagerAcceptsTheUnit)
{
    if (!haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    // A folder name with blanks and specifier and variable characters.
    const Stage s = makeStage("Portwell 2 %n $HOME");
    ASSERT_EQ(runToEnd(s, {s.exe, "service-install"}, {"PORTWELL_UNIT_DIR=" + s.units}), 0) << readFile(s.log);
    const std::string unit = s.units + "/vel_portwell.service";
    // In a unit file % starts a specifier, so the folder name's "%n" has to appear as "%%n". The
    // executable is quoted because of the blanks.
    EXPECT_NE(readFile(unit).find("ExecStart=\"" + replaceAll(s.exe, "%", "%%") + "\"\n"), std::string::npos);
    EXPECT_NE(readFile(unit).find("\nWorkingDirectory=" + replaceAll(s.root, "%", "%%") + "\n"), std::string::npos);
    // Error output goes to the same file, so a failed check prints what the verifier said.
    const std::string command = "systemd-analyze verify '" + unit + "' > '" + s.out + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(s.out);
}

TEST(ServiceRunner, PathsTheServiceManagerCannotRunAreRefused)
{
    struct Case {
        std::string folder;
        std::string reason;
    };
    // A unit is a text file of one setting per line, so a line end in a path would cut the setting
    // in two.
    const std::vector<Case> cases = {
        {"line\nend", "holds a control character or a line end"},
        {"tab\there", "holds a control character or a line end"},
        {"quo\"te", "holds a quote or a backslash"},
        {"back\\slash", "holds a quote or a backslash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const Stage s = makeStage(c.folder);
        EXPECT_EQ(runToEnd(s, {s.exe, "service-install"}, {"PORTWELL_UNIT_DIR=" + s.units}), 1);
        const std::string log = readFile(s.log);
        // Two separate lines are expected: this one names the rule that was broken, the next one
        // gives the general error text.
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("UTL::Service::install - failed to create service 'vel_portwell': The specified path is "
                           "invalid."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("UTL::Service::run - failed to install service 'vel_portwell'"), std::string::npos);
        // The refusal has to come before anything is written: no unit, no link folder and no
        // temporary file.
        EXPECT_TRUE(fs::is_empty(s.units));
    }
}

TEST(ServiceRunner, TheServiceAccountComesFromTheEnvironmentAtInstall)
{
    {
        // The root account exists on the system already, so the accepted case needs no setup.
        const Stage s = makeStage();
        ASSERT_EQ(
            runToEnd(s, {s.exe, "service-install"}, {"PORTWELL_UNIT_DIR=" + s.units, "PORTWELL_SERVICE_USER=root"}), 0);
        // The line ends on both sides pin the whole setting, so a longer name that begins with
        // root would not match.
        EXPECT_NE(readFile(s.units + "/vel_portwell.service").find("\nUser=root\n"), std::string::npos);
    }
    {
        const Stage s = makeStage();
        EXPECT_EQ(runToEnd(s, {s.exe, "service-install"},
                           {"PORTWELL_UNIT_DIR=" + s.units, "PORTWELL_SERVICE_USER=pw-no-such-account"}),
                  1);
        const std::string log = readFile(s.log);
        EXPECT_NE(log.find("the service account 'pw-no-such-account' is not a valid user name"), std::string::npos)
            << log;
        EXPECT_NE(log.find("failed to create service 'vel_portwell': The account name is invalid"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(s.units));
    }
}

TEST(ServiceRunner, InstallCountsOnlyAsTheFirstArgument)
{
    const Stage s = makeStage();
    // The word is argv[2] here, so the program goes into service mode, and without a manager that
    // ends with 1.
    EXPECT_EQ(runToEnd(s, {s.exe, "x", "service-install"}, {"PORTWELL_UNIT_DIR=" + s.units}), 1);
    EXPECT_TRUE(fs::is_empty(s.units));
    EXPECT_NE(readFile(s.out).find("failed to start service control dispather"), std::string::npos);
}

// ---------------------------------------------------------------------------
// An executable outside a "bin" folder

TEST(ServiceRunner, OutsideABinFolderTheFolderLineIsLoggedAndTheLogNeverCallsItself)
{
    // Started from the tree the log folder is there; started from an empty
    // folder (as from the root folder) it is not, and every line is lost.
    for (const bool fromTree : {true, false}) {
        SCOPED_TRACE(fromTree ? "started from the tree" : "started from an empty folder");
        const Stage s = makeStage("root", "tools");
        // Beside the tree, so the relative path work/logs/service.log leads nowhere from here.
        const std::string empty = fs::path(s.root).parent_path().string() + "/start";
        fs::create_directories(empty);
        const std::string start = fromTree ? s.root : empty;
        // The result is 1 in both passes, because no unit was ever installed; a lost log does not
        // change it.
        EXPECT_EQ(runToEnd(s, {s.exe, "service-remove"}, {"PORTWELL_UNIT_DIR=" + s.units}, start), 1);
        const std::string err = readFile(s.err);
        // A logger that reported its own failure through the log would call itself again, and the
        // note of that would be found here.
        EXPECT_EQ(err.find("called recursively"), std::string::npos) << err;
        // The error line reaches standard output in both passes, even when the log file cannot be
        // opened.
        EXPECT_NE(readFile(s.out).find("failed to open service 'vel_portwell'"), std::string::npos);
        if (fromTree) {
            const std::string log = readFile(s.log);
            EXPECT_NE(log.find("CORE::Dir::setCurrentDirRelativeToModuleDir - 'bin' not in '" + s.root + "/tools'\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("UTL::Service::run - failed to remove service 'vel_portwell'"), std::string::npos);
            EXPECT_EQ(err, "");
        } else {
            // One note of the lost lines, and nothing made where it started.
            EXPECT_EQ(err, "UTL::FileLogger::log - cannot open 'work/logs/service.log': No such file or directory; "
                           "lines are lost until it opens\n");
            EXPECT_TRUE(fs::is_empty(empty));
        }
    }
}

// ---------------------------------------------------------------------------
// Service mode

TEST(ServiceRunner, WithoutTheServiceManagerTheDispatcherFails)
{
    const Stage s = makeStage();
    // spawn has removed the manager's variables and nothing is added, so the child sees no sign of
    // a service manager.
    EXPECT_EQ(runToEnd(s, {s.exe}, {}), 1);
    EXPECT_NE(readFile(s.out).find("UTL::Service::runService - failed to start service control dispather for "
                                   "'vel_portwell': The service process could not connect to the service controller."),
              std::string::npos)
        << readFile(s.out);
    EXPECT_EQ(readFile(s.log).find("body running"), std::string::npos);
}

TEST(ServiceRunner, UnderTheServiceManagerItReportsReadyAndStopsOnTerm)
{
    // The two exit codes select the two forms of the final message, one for each kind of socket
    // address.
    struct Case {
        bool abstract;
        int bodyExit;
    };
    for (const Case c : {Case{false, 0}, Case{true, 4}}) {
        SCOPED_TRACE(c.abstract ? "abstract socket" : "socket path");
        const Stage s = makeStage();
        // Abstract names are not files and are shared by all processes in the network namespace,
        // so the process id and the temporary folder's name keep this one unique.
        const std::string address = c.abstract ? "@pw-runner-" + std::to_string(::getpid()) + "-" +
                                                     fs::path(s.root).parent_path().filename().string()
                                               : fs::path(s.root).parent_path().string() + "/notify";
        // Bound before the child starts, as a first status sent to an address that nobody holds
        // would be lost.
        NotifySocket notify(address);
        ASSERT_TRUE(notify.bound());
        const pid_t pid = spawn(s, {s.exe}, {"NOTIFY_SOCKET=" + address, "PW_BODY_EXIT=" + std::to_string(c.bodyExit)});
        std::vector<std::string> seen;
        ASSERT_TRUE(notify.waitFor("READY=1\nSTATUS=RUNNING", seen)) << readFile(s.log);
        // The first message gathered on the way to READY, which shows that START_PENDING came
        // ahead of it.
        EXPECT_EQ(seen.front(), "STATUS=START_PENDING");

        // The working folder is the installation folder, and the log is in its log folder.
        EXPECT_EQ(cwdOf(pid), fs::canonical(s.root).string());
        // RUNNING can be reported before the body has logged its line. Without this wait the stop
        // could come first and upset the order checked at the end.
        ASSERT_TRUE(waitForText(s.log, "body running"));

        // SIGHUP asks for the status again.
        ::kill(pid, SIGHUP);
        seen.clear();
        ASSERT_TRUE(notify.waitFor("READY=1\nSTATUS=RUNNING", seen));

        ::kill(pid, SIGTERM);
        seen.clear();
        ASSERT_TRUE(notify.waitFor("STOPPING=1\nSTATUS=STOP_PENDING", seen));
        seen.clear();
        // With 4 the expected text is STATUS=STOPPED, a line end and EXIT_STATUS=4; with 0 there
        // is no second line.
        const std::string stopped =
            c.bodyExit == 0 ? "STATUS=STOPPED" : "STATUS=STOPPED\nEXIT_STATUS=" + std::to_string(c.bodyExit);
        ASSERT_TRUE(notify.waitFor(stopped, seen));
        // The process ends with 0 even when the body returned 4, because that code goes to the
        // manager in the message and not through the exit status.
        EXPECT_EQ(waitExit(pid), 0);

        const std::string log = readFile(s.log);
        const size_t start = log.find("==== Start 'vel_portwell'");
        const size_t body = log.find("body running");
        // SIGHUP reaches the runner as an interrogate control and SIGTERM as a stop. For the
        // interrogate only its presence is checked, not its place in the order.
        const size_t interrogate = log.find("UTL::Service::controlHandler - SERVICE_CONTROL_INTERROGATE");
        const size_t stop = log.find("UTL::Service::controlHandler - SERVICE_CONTROL_STOP");
        const size_t done = log.find("==== Completed 'vel_portwell'");
        ASSERT_NE(start, std::string::npos) << log;
        ASSERT_NE(body, std::string::npos) << log;
        ASSERT_NE(interrogate, std::string::npos) << log;
        ASSERT_NE(stop, std::string::npos) << log;
        ASSERT_NE(done, std::string::npos) << log;
        EXPECT_LT(start, body);
        EXPECT_LT(body, stop);
        EXPECT_LT(stop, done);
        EXPECT_EQ(readFile(s.out), "");
    }
}

TEST(ServiceRunner, AnInvocationIdAloneIsAServiceManagerStart)
{
    const Stage s = makeStage();
    // With no notification socket there are no messages to wait for, so the log is the only sign
    // that the body runs.
    const pid_t pid = spawn(s, {s.exe}, {"INVOCATION_ID=0123456789abcdef0123456789abcdef"});
    ASSERT_TRUE(waitForText(s.log, "body running")) << readFile(s.out);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
    // The process has ended by now, so the line is already in the file and the first read should
    // find it.
    EXPECT_TRUE(waitForText(s.log, "==== Completed 'vel_portwell'"));
}

// ---------------------------------------------------------------------------
// Console mode

TEST(ServiceRunner, ConsoleModeRunsUntilASignalAndGivesTheBodysExitCode)
{
    struct Case {
        std::vector<std::string> args; // "EXE" is the staged program's path
        int sig;
    };
    // In the first row the mode word is argv[0] itself. That works because execve takes the
    // program's path separately from the argument list.
    const std::vector<Case> cases = {
        {{"service-console"}, SIGINT},
        {{"EXE", "a", "service-console"}, SIGTERM},
        {{"EXE", "service-console"}, SIGQUIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        const Stage s = makeStage();
        std::vector<std::string> args = c.args;
        // The path is known only once the stage exists, so the placeholder is filled in here, in a
        // copy of the row.
        for (std::string& a : args)
            if (a == "EXE") a = s.exe;
        const pid_t pid = spawn(s, args, {"PW_BODY_EXIT=7"});
        ASSERT_TRUE(waitForText(s.log, "body running")) << readFile(s.out);
        EXPECT_EQ(cwdOf(pid), fs::canonical(s.root).string());
        ::kill(pid, c.sig);
        // The body's 7 shows that the signal was handled: an unhandled SIGINT, number 2, would
        // give 130.
        EXPECT_EQ(waitExit(pid), 7);
        const std::string log = readFile(s.log);
        // The line end closes the number, so a longer one that begins with the same digits does
        // not match.
        EXPECT_NE(log.find("UTL::Service::signalHandler - " + std::to_string(c.sig) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("body returning"), std::string::npos);
        // The start line belongs to service mode, so finding it would mean that the wrong path was
        // taken.
        EXPECT_EQ(log.find("==== Start"), std::string::npos);
    }
}

} // namespace
