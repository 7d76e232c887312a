#include "utl_service.h"

#include <cstring>

#include "core_assert.h"
#include "core_dir.h"
#include "core_socketfunctions.h"
#include "core_v2masterlogger.h"
#include "utl_filelogger.h"

using namespace NS_CORE;
using namespace NS_PLAT;

namespace NS_UTL {

std::atomic<Service*> Service::s_instance{nullptr};

Service::Service(std::string name, std::string displayName, std::string logFolder, std::string logFileName,
                 MainFunction main, StopFunction stop, std::string workFolder)
    : d_name(std::move(name)), d_displayName(std::move(displayName)), d_main(std::move(main)), d_stop(std::move(stop))
{
    d_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s_instance.store(this, std::memory_order_release);

    // The file logger comes first, so that a working folder that cannot be
    // set is told in the log (found from the folder the process started in,
    // which the service manager makes the installation folder) instead of
    // going to the discarding sink of the process globals.
    MasterLogger::setLogImpl(new FileLogger(std::move(logFolder), std::move(logFileName), 5000000, 1));

    if (!workFolder.empty()) {
        if (!Dir::setCurrentDirRelativeToModuleDir(workFolder)) CHECKF(false, workFolder);
    } else {
        Dir::setCurrentDirToModuleDir();
    }
}

Service::~Service()
{
    Service* self = this;
    // Clears the pointer only while it still names this runner, so that destroying an older object
    // cannot unregister a newer one.
    s_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

SERVICE_STATUS Service::status() const
{
    std::lock_guard<std::mutex> lock(d_statusMutex);
    return d_status;
}

int Service::run(int argc, char** argv)
{
    if (argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], "service-install") == 0) {
        std::string path;
        if (!CHECKF(Dir::getModuleFilename(path))) return 1;
        if (install(d_name, d_displayName, path)) {
            LOGF(INFO, "installed service '%s' running '%s'", d_name, path);
            return 0;
        }
        LOGF(WARN, "failed to install service '%s' running '%s'", d_name, path);
        return 1;
    }
    if (argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], "service-remove") == 0) {
        if (remove()) {
            LOGF(INFO, "removed service '%s'", d_name);
            return 0;
        }
        LOGF(WARN, "failed to remove service '%s'", d_name);
        return 1;
    }
    bool console = false;
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "service-console") == 0) console = true;
    return runService(!console, argc, argv);
}

bool Service::install(std::string name, std::string displayName, std::string executablePath)
{
    SC_HANDLE manager = NS_PLAT::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        LOGF(WARN, "failed to open service manager: %s", serviceErrorText(NS_PLAT::GetLastError()));
        return false;
    }
    const std::string commandLine = "\"" + executablePath + "\"";
    SC_HANDLE service = NS_PLAT::CreateServiceA(manager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                                commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    bool ok = true;
    if (service == nullptr) {
        const DWORD error = NS_PLAT::GetLastError();
        if (error != ERROR_SERVICE_EXISTS) {
            LOGF(CRIT, "failed to create service '%s': %s", name, serviceErrorText(error));
            ok = false;
        }
    } else {
        NS_PLAT::CloseServiceHandle(service);
    }
    NS_PLAT::CloseServiceHandle(manager);
    return ok;
}

bool Service::remove()
{
    SC_HANDLE manager = NS_PLAT::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        LOGF(WARN, "failed to open service manager: %s", serviceErrorText(NS_PLAT::GetLastError()));
        return false;
    }
    bool ok = false;
    SC_HANDLE service = NS_PLAT::OpenServiceA(manager, d_name.c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        LOGF(CRIT, "failed to open service '%s': %s", d_name, serviceErrorText(NS_PLAT::GetLastError()));
    } else {
        if (NS_PLAT::DeleteService(service))
            ok = true;
        else
            LOGF(CRIT, "failed to delete service '%s': %s", d_name, serviceErrorText(NS_PLAT::GetLastError()));
        NS_PLAT::CloseServiceHandle(service);
    }
    NS_PLAT::CloseServiceHandle(manager);
    return ok;
}

int Service::runService(bool asService, int argc, char** argv)
{
    if (asService) {
        const SERVICE_TABLE_ENTRYA table[] = {{d_name.data(), &Service::serviceMain}, {nullptr, nullptr}};
        if (!NS_PLAT::StartServiceCtrlDispatcherA(table)) {
            LOGF(CRIT, "failed to start service control dispather for '%s': %s", d_name,
                 serviceErrorText(NS_PLAT::GetLastError()));
            return 1;
        }
        return 0;
    }
    LOGF(NORM, "running '%s' in console", d_name);
    Signal sigInt(SIGINT);
    Signal sigTerm(SIGTERM);
    Signal sigBreak(NS_PLAT::BREAK_SIGNAL);
    return callMain(argc, argv);
}

void Service::serviceMain(DWORD argc, char** argv)
{
    Service* self = instance();
    if (!CHECKF(self != nullptr)) return;

    // A service process leaves the sockets shutdown to the operating system.
    g_winsockExitCleanup = 0;

    {
        std::lock_guard<std::mutex> lock(self->d_statusMutex);
        self->d_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        self->d_status.dwCurrentState = SERVICE_START_PENDING;
        self->d_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        self->d_status.dwWin32ExitCode = 0;
        self->d_status.dwServiceSpecificExitCode = 0;
        self->d_status.dwCheckPoint = 0;
        self->d_status.dwWaitHint = 0;
    }

    LOGW(INFO, "RegisterServiceCtrlHandler");
    SERVICE_STATUS_HANDLE handle = NS_PLAT::RegisterServiceCtrlHandlerA(self->d_name.c_str(), &Service::controlHandler);
    if (handle == nullptr) {
        LOGF(CRIT, "failed to register control handler for '%s': %s", self->d_name,
             serviceErrorText(NS_PLAT::GetLastError()));
        return;
    }
    self->reportFirst(handle);
    self->reportState(SERVICE_RUNNING);

    LOGWF(INFO, "==== Start '%s'", self->d_name);
    const int result = self->callMain(static_cast<int>(argc), argv);
    LOGWF(INFO, "==== Completed '%s'", self->d_name);

    self->reportStopped(result);
}

void Service::controlHandler(DWORD control)
{
    Service* self = instance();
    if (!CHECKF(self != nullptr)) return;
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        LOG(INFO, control == SERVICE_CONTROL_STOP ? "SERVICE_CONTROL_STOP" : "SERVICE_CONTROL_SHUTDOWN");
        self->stopControl();
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        LOG(INFO, control == SERVICE_CONTROL_PAUSE ? "SERVICE_CONTROL_PAUSE" : "SERVICE_CONTROL_CONTINUE");
        CHECKF(false);
        self->reportStatus();
        break;
    case SERVICE_CONTROL_INTERROGATE:
        LOG(INFO, "SERVICE_CONTROL_INTERROGATE");
        self->reportStatus();
        break;
    default:
        CHECKF(false, static_cast<unsigned>(control));
        self->reportStatus();
        break;
    }
}

// Logs and takes a mutex through requestStop, which is possible only because it runs on an
// ordinary thread and not inside an interrupted one.
void Service::signalHandler(int sig)
{
    Service* self = instance();
    if (!CHECKF(self != nullptr)) return;
    LOGF(INFO, "%d", sig);
    self->requestStop();
}

void Service::reportState(DWORD state)
{
    std::lock_guard<std::mutex> lock(d_statusMutex);
    setAndReport(state);
}

void Service::setAndReport(DWORD state)
{
    const DWORD current = d_status.dwCurrentState;
    // The state never goes back: a stop reported before the body started
    // keeps STOP_PENDING, and nothing follows STOPPED.
    if (current == SERVICE_STOPPED) return;
    if (current == SERVICE_STOP_PENDING && (state == SERVICE_START_PENDING || state == SERVICE_RUNNING)) return;
    d_status.dwCurrentState = state;
    if (d_handle != nullptr) NS_PLAT::SetServiceStatus(d_handle, &d_status);
}

void Service::reportFirst(SERVICE_STATUS_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(d_statusMutex);
    d_handle = handle;
    // The manager may hand a control to the handler as soon as it is
    // registered, before the handle is known here: a stop taken in that
    // moment has set STOP_PENDING without reporting it. START_PENDING is
    // reported first all the same, then the stop.
    const DWORD current = d_status.dwCurrentState;
    d_status.dwCurrentState = SERVICE_START_PENDING;
    NS_PLAT::SetServiceStatus(d_handle, &d_status);
    if (current == SERVICE_STOP_PENDING) {
        d_status.dwCurrentState = SERVICE_STOP_PENDING;
        NS_PLAT::SetServiceStatus(d_handle, &d_status);
    }
}

void Service::stopControl()
{
    // Counted before stop is called, so that a body that returns at once
    // cannot have STOPPED reported ahead of this STOP_PENDING. The count is
    // taken without the status mutex: a report in progress on the service
    // thread must not hold up the stop.
    d_stopReportsDue.fetch_add(1, std::memory_order_acq_rel);
    // The report is made in a destructor so that it also happens if the stop function throws;
    // otherwise the count would stay up and reportStopped would wait forever.
    struct Report {
        Service* self;
        ~Report()
        {
            // The count falls under the mutex that the waiter holds while testing it, so the
            // wake-up cannot be missed. The waiter also needs this mutex to go on, so it continues
            // only after STOP_PENDING has been reported.
            std::lock_guard<std::mutex> lock(self->d_statusMutex);
            self->d_stopReportsDue.fetch_sub(1, std::memory_order_acq_rel);
            self->setAndReport(SERVICE_STOP_PENDING);
            self->d_statusChanged.notify_all();
        }
    } report{this};
    requestStop();
}

void Service::reportStopped(int result)
{
    std::unique_lock<std::mutex> lock(d_statusMutex);
    d_statusChanged.wait(lock, [this] { return d_stopReportsDue.load(std::memory_order_acquire) == 0; });
    d_status.dwCurrentState = SERVICE_STOPPED;
    d_status.dwWin32ExitCode = 0;
    d_status.dwServiceSpecificExitCode = static_cast<DWORD>(result);
    if (d_handle != nullptr) NS_PLAT::SetServiceStatus(d_handle, &d_status);
}

void Service::reportStatus()
{
    std::lock_guard<std::mutex> lock(d_statusMutex);
    // After STOPPED the manager takes no further report of this service.
    if (d_status.dwCurrentState == SERVICE_STOPPED) return;
    if (d_handle != nullptr) NS_PLAT::SetServiceStatus(d_handle, &d_status);
}

void Service::requestStop()
{
    bool entered;
    {
        // The flag is set and d_bodyEntered read under the lock in which callMain does the
        // reverse. Whichever comes first, the stop is passed on: if the stop wins, callMain finds
        // it pending; if the body wins, it is passed on here.
        std::lock_guard<std::mutex> lock(d_stopMutex);
        d_stopRequested.store(true, std::memory_order_release);
        entered = d_bodyEntered;
    }
    // Called outside the lock, so a slow stop function does not hold up callMain or another
    // request. Each further request calls it again, even after the body has returned, so it must
    // bear repeated calls.
    if (entered) d_stop();
}

int Service::callMain(int argc, char** argv)
{
    bool pending;
    {
        std::lock_guard<std::mutex> lock(d_stopMutex);
        d_bodyEntered = true;
        pending = d_stopRequested.load(std::memory_order_acquire);
    }
    // The stop function runs before the body here, so a body that resets its stop state on entry
    // would lose the request.
    if (pending) d_stop();
    return d_main(argc, argv);
}

Signal::Signal(int sig) : d_sig(sig)
{
    d_previous = NS_PLAT::signal(sig, &Service::signalHandler);
    // On failure d_previous gets a valid value again and d_installed stays false, so the
    // destructor leaves the signal alone.
    if (d_previous == SIG_ERR) {
        d_previous = SIG_DFL;
        LOGF(WARN, "failed to install signal handler for %d", sig);
        return;
    }
    d_installed = true;
}

Signal::~Signal()
{
    // Each object puts back the handler it found, so objects for the same signal must be destroyed
    // in reverse order of creation.
    if (!d_installed) return;
    if (NS_PLAT::signal(d_sig, d_previous) == SIG_ERR) LOGF(WARN, "failed to restore signal handler for %d", d_sig);
}

} // namespace NS_UTL
