#pragma once
// The service runner: one executable installs itself as a service, removes
// itself, runs under the service manager, or runs in the console, with the
// same body in both running modes.
//
//     NS_UTL::Service service("vel_portwell", "Velmora Portwell", logs, "service.log", Run, Stop, "bin");
//     return service.run(argc, argv);
//
// The constructor installs the file logger as the master logger's sink and
// makes the executable's folder less its trailing workFolder the working
// folder (a folder that does not end in it is told in the log).
// run picks the mode from the command line:
//   argv[1] "service-install"   install the service (exit code 0, or 1)
//   argv[1] "service-remove"    remove it (0, or 1)
//   "service-console" anywhere  run the body in the console until SIGINT,
//                               SIGTERM or SIGBREAK (the body's result)
//   otherwise                   service mode under the service manager (0, or
//                               1 when the process was not started by it)
//
// The stop function runs on another thread than the body (the control
// handler's in service mode, the signal thread in console mode); it must only
// set state that the body polls. A stop requested before the body has started
// is kept and passed on just before the body is entered, so it is never lost.
// One runner exists per process.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>

#include "plat_servicemanager.h"
#include "plat_signal.h"

namespace NS_UTL {

class Service {
public:
    using MainFunction = std::function<int(int argc, char** argv)>;
    using StopFunction = std::function<void()>;

    Service(std::string name, std::string displayName, std::string logFolder, std::string logFileName,
            MainFunction main, StopFunction stop, std::string workFolder);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Picks the mode from the command line; the result is the exit code.
    int run(int argc, char** argv);

    // Registers the service with automatic start, running executablePath
    // (quoted). A service that exists already counts as installed.
    static bool install(std::string name, std::string displayName, std::string executablePath);
    // Deletes this runner's service; true only when it was deleted.
    bool remove();
    // Service mode (through the control dispatcher) or console mode.
    int runService(bool asService, int argc, char** argv);

    // The service main that the dispatcher runs on a thread of its own.
    static void serviceMain(NS_PLAT::DWORD argc, char** argv);
    // The control handler, run by the dispatcher on the main thread.
    static void controlHandler(NS_PLAT::DWORD control);
    // The console signal handler, run on the signal thread.
    static void signalHandler(int sig);

    // The one runner of the process (null when none exists).
    static Service* instance() { return s_instance.load(std::memory_order_acquire); }

    const std::string& name() const { return d_name; }
    const std::string& displayName() const { return d_displayName; }
    // A copy of the status last set.
    NS_PLAT::SERVICE_STATUS status() const;
    // True once a stop was requested (by a control or a console signal).
    bool stopRequested() const { return d_stopRequested.load(std::memory_order_acquire); }

private:
    // Sets the current state and reports the status; both under the status
    // mutex, so that reports from the service thread and the control thread
    // reach the manager in the order they were made.
    void reportState(NS_PLAT::DWORD state);
    // reportState with the status mutex held.
    void setAndReport(NS_PLAT::DWORD state);
    // A STOP or SHUTDOWN control: passes the stop on and reports
    // STOP_PENDING; STOPPED is not reported before that report.
    void stopControl();
    // Takes the status handle and makes the first report, START_PENDING,
    // followed by STOP_PENDING when a stop was handled before the handle
    // was known.
    void reportFirst(NS_PLAT::SERVICE_STATUS_HANDLE handle);
    // Sets STOPPED with the body's result as the service-specific exit code
    // and reports it, in one step under the status mutex.
    void reportStopped(int result);
    // Reports the status again, unchanged.
    void reportStatus();
    // A stop request: passed to the stop function at once while the body
    // runs, kept until it is entered before that.
    void requestStop();
    // Calls the body, passing on a stop that was requested before.
    int callMain(int argc, char** argv);

    std::string d_name;
    std::string d_displayName;
    MainFunction d_main;
    StopFunction d_stop;
    NS_PLAT::SERVICE_STATUS d_status{};
    NS_PLAT::SERVICE_STATUS_HANDLE d_handle = nullptr;

    mutable std::mutex d_statusMutex;
    std::condition_variable d_statusChanged;
    std::atomic<int> d_stopReportsDue{0}; // STOP_PENDING reports not made yet
    std::mutex d_stopMutex;
    std::atomic<bool> d_stopRequested{false};
    bool d_bodyEntered = false; // under d_stopMutex

    static std::atomic<Service*> s_instance;
};

// Installs Service::signalHandler for one console signal for the lifetime of
// the object and puts the earlier handler back afterwards.
class Signal {
public:
    explicit Signal(int sig);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    bool installed() const { return d_installed; }

private:
    int d_sig;
    NS_PLAT::SignalHandler d_previous = SIG_DFL;
    bool d_installed = false;
};

// The three console signals as a group: SIGINT, SIGTERM, SIGBREAK, restored
// in reverse order.
class Signals {
public:
    Signals() = default;

private:
    Signal d_int{SIGINT};
    Signal d_term{SIGTERM};
    Signal d_break{NS_PLAT::BREAK_SIGNAL};
};

} // namespace NS_UTL
