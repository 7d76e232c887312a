// The control socket, driven by tools/wpsimctl.

#include "wpsim_controller.h"
#include "wpsim_testsupport.h"

#include "core_childprocess.h"
#include "plat_com_runtime.h"
#include "plat_localsocket.h"
#include "plat_socket.h"
#include "plat_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllCanUnloadNow();

namespace {

using NS_WPSIM::Controller;

using wpsimtest::kServerIid;
using wpsimtest::runTool;
using wpsimtest::slot;

namespace fs = std::filesystem;

const std::string kCtl = wpsimtest::stagedProgram("wpsimctl");

void* createServer()
{
    CLSID clsid;
    if (CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid) != S_OK) return nullptr;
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

// The control socket's address once it listens.
std::string listeningAddress()
{
    std::string address;
    eventually([&] { return !(address = Controller::instance().controlAddress()).empty(); });
    return address;
}

// Runs in a child, so that this process's simulator keeps no socket of it.
TEST(ControlSocket, RefusesAnOpenFolder)
{
    if (!NS_PLAT::k_localAddressIsPath) GTEST_SKIP() << "the control socket is a loopback port here: no folder";
    const std::string dir = pwtest::sharedTempDir("WPSIM_TEST_DIR", "wpsim_open_");
    ASSERT_FALSE(dir.empty());
    const std::string open = dir + "/open";
    ASSERT_TRUE(pwtest::makeTestFolder(open));
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string errFile = dir + "/stderr.txt";
    pwtest::ChildResult r = pwtest::runChild([&] {
        if (std::freopen(errFile.c_str(), "w", stderr) == nullptr) return 2;
        std::setvbuf(stderr, nullptr, _IONBF, 0); // as standard error is, so the line is there at once
        if (!NS_PLAT::setEnvironment("WPSIM_CONTROL", open + "/sock")) return 2;
        if (DllRegisterServer() != S_OK || CoInitialize(nullptr) != S_OK) return 3;
        void* server = createServer();
        if (server == nullptr) return 4;
        bool said = eventually([&] { return wpsimtest::readFile(errFile).find("mode 0700") != std::string::npos; });
        if (!said) return 5;
        // No socket, no thread: the module may go once its last object does.
        if (DllCanUnloadNow() != S_FALSE) return 6;
        static_cast<IUnknown*>(server)->Release();
        CoUninitialize();
        return DllCanUnloadNow() == S_OK ? 0 : 7;
    });
    EXPECT_TRUE(r.exitedWith(0)) << wpsimtest::readFile(errFile) << r.err;
    EXPECT_FALSE(fs::exists(open + "/sock"));
}

TEST(ControlSocket, EventReachesTheSinkOnceDuringTheNextCall)
{
    wpsimtest::TempRegistry reg;
    ASSERT_TRUE(NS_PLAT::setEnvironment("WPSIM_CONTROL", NS_PLAT::localAddressFor(reg.dir + "/ctl", "sock")));
    Controller::instance().clear();
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    void* server = createServer();
    ASSERT_NE(server, nullptr);
    const std::string sock = listeningAddress();
    ASSERT_FALSE(sock.empty());
    if (NS_PLAT::k_localAddressIsPath) {
        EXPECT_TRUE(fs::is_socket(sock));
        EXPECT_EQ(fs::status(reg.dir + "/ctl").permissions(), fs::perms::owner_all);
    }

    wpsimtest::RecordingSink sink;
    BSTR user = SysAllocString(OLESTR("u"));
    BSTR password = SysAllocString(OLESTR("p"));
    VARIANT_BOOL connected = VARIANT_FALSE;
    ASSERT_EQ(slot(server, 7, static_cast<IDispatch*>(&sink), LONG(3), user, password, LONG(1), &connected), S_OK);
    SysFreeString(user);
    SysFreeString(password);

    std::string out;
    auto ctl = [&](std::vector<std::string> words, std::string* output) {
        words.insert(words.begin(), {"--socket", sock});
        return runTool(kCtl, words, output);
    };
    ASSERT_EQ(ctl({"event", "<x>hello \\u00fc</x>"}, &out), 0) << out;
    EXPECT_EQ(out, "ok\n");
    EXPECT_TRUE(sink.texts.empty());
    EXPECT_EQ(Controller::instance().pendingEvents(), 1u);
    UINT count;
    EXPECT_EQ(slot(server, 3, &count), S_OK);
    EXPECT_EQ(sink.texts, std::vector<std::string>{"<x>hello \xc3\xbc</x>"});
    EXPECT_EQ(slot(server, 3, &count), S_OK);
    EXPECT_EQ(sink.texts.size(), 1u);

    ASSERT_EQ(ctl({"fail", "Lock", "S_FALSE", "times", "1"}, &out), 0) << out;
    EXPECT_EQ(slot(server, 23, ULONG(7)), S_FALSE);
    ASSERT_EQ(ctl({"pending"}, &out), 0);
    EXPECT_EQ(out, "ok 0\n");
    EXPECT_EQ(ctl({"frobnicate"}, &out), 1);
    EXPECT_EQ(out, "error: unknown command 'frobnicate'\n");
    // The environment variable names the socket too.
    EXPECT_EQ(runTool(kCtl, {"ping"}, &out, {{"WPSIM_CONTROL", sock}}), 0) << out;
    EXPECT_EQ(
        runTool(kCtl, {"--socket", NS_PLAT::k_localAddressIsPath ? reg.dir + "/none" : "127.0.0.1:1", "ping"}, &out),
        2);
    EXPECT_NE(out.find("cannot connect"), std::string::npos);

    VARIANT_BOOL ok;
    EXPECT_EQ(slot(server, 8, static_cast<IDispatch*>(&sink), &ok), S_OK);
    static_cast<IUnknown*>(server)->Release();
    CoUninitialize();
    NS_PLAT::removeEnvironment("WPSIM_CONTROL");
}

// A client of the control socket that speaks the line protocol directly.
class RawClient {
public:
    explicit RawClient(const std::string& address) : d_fd(NS_PLAT::connectLocal(address, nullptr)) {}
    ~RawClient()
    {
        if (d_fd != INVALID_SOCKET) NS_PLAT::closesocket(d_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return d_fd != INVALID_SOCKET; }
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = NS_PLAT::sendSocket(d_fd, bytes.data(), bytes.size(), 0);
            if (n < 0 && NS_PLAT::WSAGetLastError() == WSAEINTR) continue;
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
            NS_PLAT::FdSet readable;
            readable.add(d_fd);
            timeval limit{20, 0};
            if (NS_PLAT::select(&readable, nullptr, nullptr, &limit) <= 0) break;
            ssize_t n = NS_PLAT::recvSocket(d_fd, buf, sizeof buf, 0);
            if (n < 0 && NS_PLAT::WSAGetLastError() == WSAEINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
            if (text) text->append(buf, static_cast<size_t>(n));
        }
        return seen;
    }

private:
    SOCKET d_fd = INVALID_SOCKET;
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
        d_journal = d_reg.dir + "/journal.txt";
        ASSERT_TRUE(NS_PLAT::setEnvironment("WPSIM_CONTROL", NS_PLAT::localAddressFor(d_reg.dir + "/ctl", "sock")));
        Controller::instance().clear();
        Controller::instance().setJournalPath(d_journal);
        ASSERT_EQ(DllRegisterServer(), S_OK);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        d_server = createServer();
        ASSERT_NE(d_server, nullptr);
        d_sock = listeningAddress();
        ASSERT_FALSE(d_sock.empty());
    }
    void TearDown() override
    {
        if (d_server) static_cast<IUnknown*>(d_server)->Release();
        CoUninitialize();
        Controller::instance().setJournalPath("");
        NS_PLAT::removeEnvironment("WPSIM_CONTROL");
    }

    wpsimtest::TempRegistry d_reg;
    std::string d_sock;
    std::string d_journal;
    void* d_server = nullptr;
};

// The serving thread runs in the simulator's module until the process ends,
// so the module must tell COM it cannot be unloaded, also once its last
// object is gone (else COM unloads it under the thread and the process dies).
TEST_F(SocketUp, TheModuleCannotBeUnloadedWhileTheSocketServes)
{
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    static_cast<IUnknown*>(d_server)->Release();
    d_server = nullptr;
    EXPECT_EQ(Controller::instance().liveServers(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // The socket still serves, and what it set is there for the next object.
    RawClient client(d_sock);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send("event kept\npending\n"));
    std::string answers;
    EXPECT_EQ(client.readLines(2, &answers), 2u);
    EXPECT_EQ(answers, "ok\nok 1\n");
    d_server = createServer();
    ASSERT_NE(d_server, nullptr);
    EXPECT_EQ(Controller::instance().pendingEvents(), 1u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
}

TEST_F(SocketUp, SilentAndSlowClientsDoNotHoldUpOthers)
{
    RawClient silent(d_sock);
    RawClient halfLine(d_sock);
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(halfLine.ok());
    ASSERT_TRUE(halfLine.send("pend"));
    std::string out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(runTool(kCtl, {"--socket", d_sock, "event", "e" + std::to_string(i)}, &out), 0) << out;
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
