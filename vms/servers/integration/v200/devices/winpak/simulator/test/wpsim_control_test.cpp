// The control socket, driven by tools/wpsimctl.

#include "wpsim_controller.h"
#include "wpsim_testsupport.h"

#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

// The control socket is driven from outside, either by running wpsimctl as a child process or by
// writing the line protocol through RawClient, while the server object lives in the process under
// test. WPSIM_CONTROL names the socket and is set before createServer runs. The socket file shows
// up some time after creation, so tests wait for it with eventually before they connect. Commands
// sent over the socket change the one Controller of the process; queued events stay there until a
// call on the server object hands them to a sink.
extern "C" HRESULT DllRegisterServer();

namespace {

using NS_WPSIM::Controller;

using wpsimtest::kBin;
using wpsimtest::kServerIid;
using wpsimtest::run;
using wpsimtest::slot;

// The caller owns the returned interface and must release it through IUnknown. The first pointer
// is released once QueryInterface has taken its own reference, so the result carries the only
// reference left from here. Failure at an earlier step gives nullptr.
void* createServer()
{
    CLSID clsid;
    if (CLSIDFromProgID(u"accw.MTSCBServer", &clsid) != S_OK) return nullptr;
    IUnknown* unk = nullptr;
    if (CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)) != S_OK)
        return nullptr;
    void* server = nullptr;
    unk->QueryInterface(kServerIid, &server);
    unk->Release();
    return server;
}

// Waits (bounded) for a condition that a background thread brings about.
template <class Fn>
bool eventually(Fn&& fn)
{
    // 500 tries with 10 ms between them give the background thread about 5 seconds before the
    // condition counts as failed.
    for (int i = 0; i < 500; ++i) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs first, in a child, before this process has a socket of its own.
TEST(ControlSocket, RefusesAnOpenFolder)
{
    wpsimtest::TempRegistry reg;
    std::string open = reg.dir + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    // The mode given to mkdir is cut down by the umask, so chmod sets 0755 exactly. The test needs
    // a folder that others can enter.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    std::string errFile = reg.dir + "/stderr.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Descriptor 2 is redirected before the server exists, so a message written while the
        // socket is being set up lands in a file that the parent can read as well.
        int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
        setenv("WPSIM_CONTROL", (open + "/sock").c_str(), 1);
        if (DllRegisterServer() != S_OK || CoInitialize(nullptr) != S_OK) _exit(3);
        void* server = createServer();
        if (server == nullptr) _exit(4);
        bool said = eventually([&] { return wpsimtest::readFile(errFile).find("mode 0700") != std::string::npos; });
        // _exit ends the child without running the parent's exit handlers or test reporting a
        // second time. The status tells which step failed: 2 for stderr, 3 for registration or
        // COM, 4 for creation, 5 for the missing message.
        _exit(said ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << wpsimtest::readFile(errFile);
    struct stat st {};
    // A refusal must leave nothing behind, so no socket may exist in the open folder.
    EXPECT_NE(stat((open + "/sock").c_str(), &st), 0);
}

TEST(ControlSocket, EventReachesTheSinkOnceDuringTheNextCall)
{
    wpsimtest::TempRegistry reg;
    std::string sock = reg.dir + "/ctl/sock";
    setenv("WPSIM_CONTROL", sock.c_str(), 1);
    Controller::instance().clear();
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    void* server = createServer();
    ASSERT_NE(server, nullptr);
    struct stat st {};
    ASSERT_TRUE(eventually([&] { return stat(sock.c_str(), &st) == 0; }));
    // The test never makes the ctl folder itself. The simulator does, and it has to be closed to
    // group and others, unlike the 0755 folder that is refused above.
    ASSERT_EQ(stat((reg.dir + "/ctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    wpsimtest::RecordingSink sink;
    BSTR user = SysAllocString(u"u");
    BSTR password = SysAllocString(u"p");
    VARIANT_BOOL connected = VARIANT_FALSE;
    ASSERT_EQ(slot(server, 7, static_cast<IDispatch*>(&sink), LONG(3), user, password, LONG(1), &connected), S_OK);
    SysFreeString(user);
    SysFreeString(password);

    std::string out;
    const std::string ctl = kBin + "/wpsimctl --socket " + sock;
    ASSERT_EQ(run(ctl + " event '<x>hello \\u00fc</x>'", &out), 0) << out;
    EXPECT_EQ(out, "ok\n");
    // The command only queues the event. The sink stays untouched until the next call on the
    // server, here position 3, and a second call must not deliver it again.
    EXPECT_TRUE(sink.texts.empty());
    EXPECT_EQ(Controller::instance().pendingEvents(), 1u);
    UINT count;
    EXPECT_EQ(slot(server, 3, &count), S_OK);
    EXPECT_EQ(sink.texts, std::vector<std::string>{"<x>hello \xc3\xbc</x>"});
    EXPECT_EQ(slot(server, 3, &count), S_OK);
    EXPECT_EQ(sink.texts.size(), 1u);

    ASSERT_EQ(run(ctl + " fail Lock S_FALSE times 1", &out), 0) << out;
    EXPECT_EQ(slot(server, 23, ULONG(7)), S_FALSE);
    ASSERT_EQ(run(ctl + " pending", &out), 0);
    EXPECT_EQ(out, "ok 0\n");
    // The exit status of wpsimctl separates the cases: 0 for an ok reply, 1 for an error reply, 2
    // when no connection could be made.
    EXPECT_EQ(run(ctl + " frobnicate", &out), 1);
    EXPECT_EQ(out, "error: unknown command 'frobnicate'\n");
    // The environment variable names the socket too.
    EXPECT_EQ(run("WPSIM_CONTROL=" + sock + " " + kBin + "/wpsimctl ping", &out), 0) << out;
    EXPECT_EQ(run(kBin + "/wpsimctl --socket " + reg.dir + "/none ping", &out), 2);
    EXPECT_NE(out.find("cannot connect"), std::string::npos);

    VARIANT_BOOL ok;
    // The server holds a reference to the sink, which lives on this stack frame, so the sink is
    // handed back before the frame ends.
    EXPECT_EQ(slot(server, 8, static_cast<IDispatch*>(&sink), &ok), S_OK);
    static_cast<IUnknown*>(server)->Release();
    CoUninitialize();
    unsetenv("WPSIM_CONTROL");
}

// A client of the control socket that speaks the line protocol directly.
class RawClient {
public:
    // A failed connect closes the descriptor and leaves d_fd at -1, which is what ok() reports.
    // Callers check ok() before they send.
    explicit RawClient(const std::string& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        d_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (d_fd >= 0 && ::connect(d_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(d_fd);
            d_fd = -1;
        }
    }
    ~RawClient()
    {
        if (d_fd >= 0) ::close(d_fd);
    }
    // The destructor closes the descriptor, so a copy would close the same number twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return d_fd >= 0; }
    // A stream socket may take only part of the bytes, so the loop drops what was sent and goes on
    // with the rest. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE
    // that would end the test program.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(d_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Reads until `lines` line ends have arrived (or 20 s without a byte, or
    // the end of the stream); returns the count of line ends seen.
    size_t readLines(size_t lines, std::string* text = nullptr)
    {
        size_t seen = 0;
        char buf[65536];
        while (seen < lines) {
            pollfd p{d_fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            ssize_t n = ::read(d_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // One read can bring more line ends than were asked for, so the result may be larger
            // than the wanted count, and the surplus text is appended too.
            for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
            if (text) text->append(buf, static_cast<size_t>(n));
        }
        return seen;
    }
    int fd() const { return d_fd; }

private:
    int d_fd = -1;
};

// Gives the resident size in kB. The number follows the six characters of "VmRSS:", and strtol
// skips the blanks before it. Without such a line the result is -1, which the caller rules out by
// testing for more than 0.
long vmRssKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The simulator of this process with its control socket up.
class SocketUp : public testing::Test {
protected:
    void SetUp() override
    {
        d_sock = d_reg.dir + "/ctl/sock";
        d_journal = d_reg.dir + "/journal.txt";
        setenv("WPSIM_CONTROL", d_sock.c_str(), 1);
        Controller::instance().clear();
        Controller::instance().setJournalPath(d_journal);
        ASSERT_EQ(DllRegisterServer(), S_OK);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        d_server = createServer();
        ASSERT_NE(d_server, nullptr);
        struct stat st {};
        ASSERT_TRUE(eventually([&] { return stat(d_sock.c_str(), &st) == 0; }));
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT stopped SetUp halfway, so there may be no server to
        // release.
        if (d_server) static_cast<IUnknown*>(d_server)->Release();
        CoUninitialize();
        Controller::instance().setJournalPath("");
        unsetenv("WPSIM_CONTROL");
    }

    wpsimtest::TempRegistry d_reg;
    std::string d_sock;
    std::string d_journal;
    void* d_server = nullptr;
};

TEST_F(SocketUp, SilentAndSlowClientsDoNotHoldUpOthers)
{
    // One client sends nothing and the other stops in the middle of "pending". Both stay connected
    // while three wpsimctl runs have to be answered.
    RawClient silent(d_sock);
    RawClient halfLine(d_sock);
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(halfLine.ok());
    ASSERT_TRUE(halfLine.send("pend"));
    std::string out;
    const std::string ctl = kBin + "/wpsimctl --socket " + d_sock;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run(ctl + " event e" + std::to_string(i), &out), 0) << out;
        EXPECT_EQ(out, "ok\n");
    }
    // The slow client's line, once complete, is answered like any other; so
    // are more lines on the same connection.
    ASSERT_TRUE(halfLine.send("ing\nping\nstate 9 1\n"));
    std::string answers;
    EXPECT_EQ(halfLine.readLines(3, &answers), 3u);
    EXPECT_EQ(answers, "ok 3\nok\nerror: no device 9\n");
    // The silent one is still connected and still served when it speaks.
    ASSERT_TRUE(silent.send("pending\n"));
    answers.clear();
    EXPECT_EQ(silent.readLines(1, &answers), 1u);
    EXPECT_EQ(answers, "ok 3\n");
}

TEST_F(SocketUp, AMillionLinesLeaveTheMemoryWhereItWas)
{
    RawClient client(d_sock);
    ASSERT_TRUE(client.ok());
    // The client writes from its own thread while this one reads the answers,
    // so neither side waits on a full socket buffer.
    auto pump = [&](size_t lines) {
        std::thread writer([&] {
            std::string chunk;
            for (int i = 0; i < 4096; ++i) chunk += "ping\n";
            // The last chunk is cut to the lines that remain. For 1000000 lines, 244 full chunks
            // carry 999424, and the last one sends 576 lines of 5 bytes, which is 2880 bytes.
            for (size_t sent = 0; sent < lines; sent += 4096)
                if (!client.send(std::string_view(chunk).substr(0, 5 * std::min<size_t>(4096, lines - sent)))) return;
        });
        size_t got = client.readLines(lines);
        writer.join();
        return got;
    };
    // Warm up until the in-memory window is full.
    ASSERT_EQ(pump(20000), 20000u);
    const long before = vmRssKb();
    ASSERT_GT(before, 0);
    ASSERT_EQ(pump(1000000), 1000000u);
    const long after = vmRssKb();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back in its quarantine, so the
    // resident size says nothing about what the simulator keeps.
    (void)after;
#else
    // The allowed growth is 4096 kB. A million kept lines of just 5 bytes would already need about
    // 4880 kB, so a journal that grew without limit would fail here.
    EXPECT_LT(after - before, 4096) << "VmRSS " << before << " kB before, " << after << " kB after";
#endif
    // Memory keeps the newest lines only; the file keeps them all.
    EXPECT_EQ(Controller::instance().journal().size(), 10000u);
    std::ifstream in(d_journal, std::ios::binary);
    size_t controlLines = 0;
    std::string line;
    while (std::getline(in, line)) controlLines += line.find(" Control \"ping\" -> ok") != std::string::npos;
    // 20000 lines from the warm-up and 1000000 from the measured run.
    EXPECT_EQ(controlLines, 1020000u);
}

} // namespace
