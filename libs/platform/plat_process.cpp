#include "plat_process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

std::string executablePath()
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink cuts a long path without saying so, so only a result shorter than the buffer is
        // known to be whole. A path of exactly 256 bytes fills the first buffer and is read again
        // into 512.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string executablePathInto(size_t size)
{
    if (size == 0) return std::string();
    std::string path = executablePath();
    if (path.size() > size - 1) path.resize(size - 1);
    return path;
}

uint64_t tickCountNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t tickCountMs()
{
    return tickCountNs() / 1000000ull;
}

uint32_t processId()
{
    return static_cast<uint32_t>(::getpid());
}

namespace {

// The calling thread's id, asked of the system once per thread: timers and
// sockets compare it with their owner thread on every start and interest
// change. 0 until the first call on the thread.
thread_local uint32_t t_threadId = 0;

// A forked child runs on in the thread that called fork, with an id of its
// own (the child's process id): its copy of the forking thread's cache is
// stale. The child handler runs in that very thread, before fork returns.
void forgetThreadId()
{
    t_threadId = 0;
}

} // namespace

uint32_t threadId()
{
    if (t_threadId != 0) return t_threadId;
    // Registered before any cache is filled, so no cached id ever crosses a
    // fork unseen. (A raw clone or _Fork runs no fork handlers; the program
    // uses neither.)
    static const bool forkHandler = ::pthread_atfork(nullptr, nullptr, &forgetThreadId) == 0;
    const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    if (forkHandler) t_threadId = id;
    return id;
}

std::string computerName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
    return std::string(name);
}

std::string platformName()
{
#if defined(__x86_64__)
    return "linux_x86_64";
#elif defined(__aarch64__)
    return "linux_aarch64";
#else
    return "linux";
#endif
}

std::string errorText(int code)
{
    char buf[256] = {};
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* s = ::strerror_r(code, buf, sizeof(buf));
    return s ? std::string(s) : std::string();
}

std::string crtErrorText(int err)
{
    return errorText(err);
}

int lastError()
{
    return errno;
}

std::string lastErrorText()
{
    return errorText(errno);
}

bool setEnvironment(const std::string& name, const std::string& value)
{
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool removeEnvironment(const std::string& name)
{
    return ::unsetenv(name.c_str()) == 0;
}

void setTimeZone(const char* tz)
{
    ::setenv("TZ", tz, 1);
    ::tzset();
}

bool timeZoneRulesApply()
{
    return true;
}

} // namespace NS_PLAT
