// Shows what the service stands on, on the console:
//  - the foundation: one line of each built-in log type, a formatted line, a
//    rate-limited line, a failed check the program survives and durations;
//  - the WinPak bridge (libLatchkit.so) against the WinPak simulator, both
//    registered in a private registry in a temporary folder: login, device
//    list, event lines, one door command, end of the login;
//  - the event kernel: a repeating timer on the main thread's loop that stops
//    the loop after three ticks, and a TCP listener on a free port that takes
//    one connection.
// Everything the demo writes lives in its temporary folder, removed at the end.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core_assert.h"
#include "core_datetime.h"
#include "core_v2masterlogger.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kutl_tcplisten.h"
#include "plat_process.h"

#ifdef PORTWELL_DEMO_WINPAK
#include <fstream>
#include <memory>
#include <vector>

#include "plat_com_runtime.h"
#include "velwinpakwrapper.h"
#endif

namespace NS_DEMO {

using NS_CORE::INFO;

// A private folder (mode 0700) removed with everything in it at the end.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/portwell-demo-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) d_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!d_path.empty()) std::filesystem::remove_all(d_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !d_path.empty(); }
    const std::string& path() const { return d_path; }

private:
    std::string d_path;
};

// Writes a new file of mode 0600; false when it exists or cannot be written.
bool writePrivateFile(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// Owns the connections the listener accepts: reports the peer and closes them.
class Acceptor : public NS_KUTL::TcpListenOwner {
public:
    void handleSocketAvailable(NS_KUTL::TcpListen* listener, NS_KERN::SOCKET socket, const sockaddr* peer,
                               int peerLength) override
    {
        char ip[INET_ADDRSTRLEN] = "?";
        uint16_t port = 0;
        if (peerLength == static_cast<int>(sizeof(sockaddr_in))) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
            ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
            port = ntohs(in->sin_port);
        }
        LOGWF(INFO, "kernel: port %u accepted a connection from %s:%u", listener->boundPort(), std::string(ip), port);
        ::close(socket);
        ++d_accepted;
    }
    int d_accepted = 0;
};

class Demo {
public:
    int run()
    {
        foundation();
        bool ok = true;
#ifdef PORTWELL_DEMO_WINPAK
        ok = winPak() && ok;
#else
        LOGW(INFO, "winpak: the bridge or the simulator is not part of this build");
#endif
        ok = kernel() && ok;
        LOGW(INFO, ok ? "demo finished" : "demo finished with errors");
        return ok ? 0 : 1;
    }

private:
    void foundation()
    {
        for (NS_CORE::LogType t = NS_CORE::CRIT; t <= NS_CORE::NORM; ++t) NS_CORE::MasterLogger::setConsole(t, true);
        LOG(NS_CORE::CRIT, "a critical line");
        LOG(NS_CORE::WARN, "a warning line");
        LOG(NS_CORE::INFO, "an information line");
        LOG(NS_CORE::NORM, "a normal line");
        LOGF(NS_CORE::INFO, "formatted: %s:%d %08x %b %.2f %5S", std::string("host"), 34500, 0xbeefu, true, 3.14159,
             std::string("truncated text"));
        for (int i = 0; i < 25; ++i) LOGR(1, NS_CORE::WARN, "rate-limited line");
        if (!CHECKF(1 + 1 == 3, "the demo's own failed check")) LOG(NS_CORE::INFO, "(survived the failed check)");
        LOGF(NS_CORE::INFO, "durations: %s %s %s", NS_CORE::DurationToString(999), NS_CORE::DurationToString(1234),
             NS_CORE::DurationToString(60000));
    }

#ifdef PORTWELL_DEMO_WINPAK
    // Calls DllRegisterServer of a COM server library through the COM layer.
    static bool registerServer(const std::string& library)
    {
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = ::dlerror();
            LOGWF(NS_CORE::CRIT, "winpak: cannot load %s: %s", library, std::string(error ? error : "?"));
            return false;
        }
        auto entry = reinterpret_cast<PFN_DllRegisterServer>(::dlsym(handle, "DllRegisterServer"));
        const HRESULT hr = entry != nullptr ? entry() : E_FAIL;
        const std::string name = std::filesystem::path(library).filename().string();
        if (FAILED(hr)) {
            LOGWF(NS_CORE::CRIT, "winpak: registering %s failed with HRESULT 0x%08x", name, static_cast<uint32_t>(hr));
            return false;
        }
        LOGWF(INFO, "winpak: registered %s", name);
        return true;
    }

    bool winPak()
    {
        TempFolder folder;
        if (!CHECKF(folder.ok(), "no temporary folder")) return false;
        const std::string registry = folder.path() + "/registry.reg";
        const std::string scenario = folder.path() + "/scenario.txt";
        const std::string user = "operator";
        const std::string password = "demo-Pa55"; // only in the scenario file and the login call
        const std::string scenarioText =
            "user " + user + " " + password +
            "\n"
            "device 3 3 1 Tür Ost\n"
            "device 4 3 2 Tür West\n"
            "device 9 2 1 Communication Server\n"
            "device 12 5 0 Schranke Nord\n"
            "event <DeviceMessage><ADV_Hid>3</ADV_Hid><ADV_DeviceName>Tür Ost</ADV_DeviceName>"
            "<ADV_Status>1</ADV_Status></DeviceMessage>\n"
            "event <DeviceMessage><ADV_Hid>4</ADV_Hid><ADV_DeviceName>Tür West</ADV_DeviceName>"
            "<ADV_Status>2</ADV_Status></DeviceMessage>\n";
        if (!CHECKF(writePrivateFile(registry, "; Portwell registry 1\n") && writePrivateFile(scenario, scenarioText),
                    "cannot write the demo's files")) {
            return false;
        }
        ::setenv("PORTWELL_REGISTRY", registry.c_str(), 1);
        ::setenv("WPSIM_SCENARIO", scenario.c_str(), 1);
        ::setenv("WPSIM_JOURNAL", (folder.path() + "/journal.txt").c_str(), 1);
        ::unsetenv("WPSIM_CONTROL");
        LOGW(INFO, "winpak: registry and simulator scenario in a temporary folder");

        const bool ok = talkToWinPak(user, password);
        showJournal(folder.path() + "/journal.txt");
        for (const char* name : {"PORTWELL_REGISTRY", "WPSIM_SCENARIO", "WPSIM_JOURNAL"}) ::unsetenv(name);
        return ok;
    }

    // The simulator's record of the calls it got; it writes the password as ***.
    static void showJournal(const std::string& path)
    {
        std::ifstream in(path);
        int calls = 0;
        std::string line;
        std::string login;
        while (std::getline(in, line)) {
            ++calls;
            if (login.empty() && line.find(" InitServer ") != std::string::npos) login = line;
        }
        LOGWF(INFO, "winpak: the simulator journalled %d calls; the login: %s", calls, login);
    }

    static bool talkToWinPak(const std::string& user, const std::string& password)
    {
        const std::string bin = std::filesystem::path(NS_PLAT::executablePath()).parent_path().string();
        if (!registerServer(bin + "/libwpsim.so") || !registerServer(bin + "/libLatchkit.so")) return false;

        std::fflush(stdout); // the library writes its own lines to standard output
        auto wrapper = std::make_unique<VelWinPakWrapper>();
        if (!wrapper->wStart(user, password)) {
            LOGWF(NS_CORE::CRIT, "winpak: login of '%s' refused", user);
            return false;
        }
        LOGWF(INFO, "winpak: logged in as '%s'", user);
        std::vector<VelWinPakWrapper::Device_Data>& devices = wrapper->wGetDeviceList();
        LOGWF(INFO, "winpak: %d devices", devices.size());
        for (const auto& d : devices)
            LOGWF(INFO, "winpak:   '%s' id=%u type=%u status=%u", d.name, d.id, d.type, d.status);

        wrapper->wUpdateLog();
        const std::vector<std::string> events = wrapper->wGetLog();
        LOGWF(INFO, "winpak: %d event lines (newest first)", events.size());
        for (const auto& line : events) LOGWF(INFO, "winpak:   %s", line);

        bool ok = !devices.empty();
        if (ok) {
            const VelWinPakWrapper::Device_Data first = devices.front();
            std::fflush(stdout);
            ok = wrapper->wLock(first.id);
            LOGWF(INFO, "winpak: wLock(%u) of '%s' -> %b", first.id, first.name, ok);
        }
        std::fflush(stdout);
        wrapper.reset(); // ends the login
        LOGW(INFO, "winpak: login ended");
        return ok;
    }
#endif

    bool kernel()
    {
        NS_KERN::StdKernel loop(0, nullptr);
        Acceptor acceptor;
        NS_KUTL::TcpListen listener(&acceptor);
        listener.listen(0, htonl(INADDR_LOOPBACK));
        if (listener.isListening()) LOGWF(INFO, "kernel: listening on 127.0.0.1:%u", listener.boundPort());

        int client = -1;
        int ticks = 0;
        const uint64_t started = NS_PLAT::tickCountMs();
        NS_KERN::RepeatTimer tick("portwell_demo:tick");
        tick.d_callback = [&] {
            ++ticks;
            LOGWF(INFO, "kernel: tick %d of the 200ms timer at %s", ticks,
                  NS_CORE::DurationToString(NS_PLAT::tickCountMs() - started));
            // The first tick connects to the listener; the loop accepts before the next one.
            if (ticks == 1 && listener.isListening()) client = connectTo(static_cast<uint16_t>(listener.boundPort()));
            if (ticks < 3) return true;
            loop.setStillRunning(false);
            return false;
        };
        tick.start(200);
        loop.run();
        LOGWF(INFO, "kernel: loop stopped after %d ticks", ticks);
        if (client >= 0) ::close(client);
        return ticks == 3 && (!listener.isListening() || acceptor.d_accepted == 1);
    }

    // A plain blocking connection to the loopback port; -1 on failure.
    static int connectTo(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

} // namespace NS_DEMO

int main()
{
    NS_CORE::Globals::setAppName("portwell_demo");
    NS_CORE::DefaultGlobals globals;
    return NS_DEMO::Demo().run();
}
