// The service-manager calls over systemd: the control dispatcher, which runs
// the service main on a thread of its own and turns the manager's signals
// into controls for the registered handler.

#include "plat_systemdmanager.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat_signal.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace systemd {
namespace detail {

namespace {

// Controls reach the dispatching thread through one pipe that lives as long
// as the process, so that a signal arriving late never writes to a closed
// descriptor.
std::mutex s_mutex;
int s_pipe[2] = {-1, -1};
std::atomic<int> s_pipeWrite{-1};
bool s_dispatching = false;             // under s_mutex
std::string s_serviceName;              // under s_mutex
LPHANDLER_FUNCTION s_handler = nullptr; // under s_mutex
Handle* s_statusHandle = nullptr;

} // namespace

void post(char msg)
{
    const int fd = s_pipeWrite.load();
    if (fd < 0) return;
    const int saved = errno;
    ssize_t n;
    do {
        n = ::write(fd, &msg, 1);
    } while (n < 0 && errno == EINTR);
    errno = saved;
}

Handle* statusHandle()
{
    return s_statusHandle;
}

namespace {

void onTerminate(int)
{
    post(MsgStop);
}
void onHangUp(int)
{
    post(MsgInterrogate);
}

} // namespace

bool SystemdManager::startDispatcher(const std::string& name, LPSERVICE_MAIN_FUNCTIONA serviceMain)
{
    const char* notify = std::getenv("NOTIFY_SOCKET");
    const char* invocation = std::getenv("INVOCATION_ID");
    const bool managed = (notify != nullptr && *notify != '\0') || (invocation != nullptr && *invocation != '\0');
    if (!managed) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (serviceMain == nullptr) return fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_dispatching) return fail(ERROR_SERVICE_ALREADY_RUNNING);
        if (s_pipe[0] < 0) {
            if (::pipe2(s_pipe, O_CLOEXEC) != 0) return fail(fromErrno(errno));
            // A burst of signals must never block a writer.
            ::fcntl(s_pipe[1], F_SETFL, ::fcntl(s_pipe[1], F_GETFL) | O_NONBLOCK);
        }
        s_dispatching = true;
        s_serviceName = name;
        s_handler = nullptr;
        if (s_statusHandle == nullptr) s_statusHandle = new Handle(Handle::Status, std::string(), std::string());
    }
    drainPipe();
    s_pipeWrite.store(s_pipe[1]);

    // SIGTERM is the manager's stop request and SIGHUP asks for the
    // status; neither ends the process while the service runs.
    const SignalHandler previousRoute = setSignalRoute(SIGTERM, &onTerminate);
    struct sigaction hup {
    }, previousHup{};
    hup.sa_handler = &onHangUp;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &hup, &previousHup);

    std::vector<char> nameCopy(name.begin(), name.end());
    nameCopy.push_back('\0');
    std::thread serviceThread([serviceMain, &nameCopy]() {
        char* argv[] = {nameCopy.data(), nullptr};
        // An exception escaping the service main ends the process, as
        // it would on Windows: the service must not look stopped cleanly.
        serviceMain(1, argv);
        post(MsgThreadEnded);
    });

    // Controls that arrive before the handler is registered wait for it.
    std::vector<DWORD> waiting;
    bool done = false;
    while (!done) {
        char msg = 0;
        const ssize_t n = ::read(s_pipe[0], &msg, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        switch (msg) {
        case MsgStop: waiting.push_back(SERVICE_CONTROL_STOP); break;
        case MsgInterrogate: waiting.push_back(SERVICE_CONTROL_INTERROGATE); break;
        case MsgRegistered: break;
        default: done = true; break;
        }
        LPHANDLER_FUNCTION handler;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            handler = s_handler;
        }
        if (done || handler == nullptr) continue;
        for (DWORD control : waiting) {
            handler(control);
        }
        waiting.clear();
    }
    serviceThread.join();

    ::sigaction(SIGHUP, &previousHup, nullptr);
    setSignalRoute(SIGTERM, previousRoute);
    s_pipeWrite.store(-1);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_dispatching = false;
        s_handler = nullptr;
    }
    return true;
}

SERVICE_STATUS_HANDLE SystemdManager::registerHandler(const std::string& name, LPHANDLER_FUNCTION handler)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_dispatching) {
            fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return nullptr;
        }
        if (name != s_serviceName) {
            fail(ERROR_SERVICE_DOES_NOT_EXIST);
            return nullptr;
        }
        if (handler == nullptr) {
            fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        s_handler = handler;
    }
    post(MsgRegistered);
    return s_statusHandle;
}

void SystemdManager::drainPipe()
{
    const int flags = ::fcntl(s_pipe[0], F_GETFL);
    ::fcntl(s_pipe[0], F_SETFL, flags | O_NONBLOCK);
    char buf[64];
    while (::read(s_pipe[0], buf, sizeof(buf)) > 0) {
    }
    ::fcntl(s_pipe[0], F_SETFL, flags);
}

} // namespace detail
} // namespace systemd
} // namespace NS_PLAT
