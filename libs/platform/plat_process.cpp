#include "plat_process.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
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
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

uint64_t tickCountNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t tickCountMs() { return tickCountNs() / 1000000ull; }

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

uint32_t threadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

std::string computerName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
    return std::string(name);
}

std::string errorText(int code)
{
    char buf[256] = {};
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* s = ::strerror_r(code, buf, sizeof(buf));
    return s ? std::string(s) : std::string();
}

std::string crtErrorText(int err) { return errorText(err); }

int lastError() { return errno; }

std::string lastErrorText() { return errorText(errno); }

} // namespace NS_PLAT
