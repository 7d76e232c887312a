#include "utl_fileutils.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core_v2masterlogger.h"
#include "plat_process.h"

namespace NS_UTL {

namespace {

int openRetry(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Copies from onto to (replaced, with from's permission bits) and then removes
// from. On failure the partial copy is removed and errno tells why.
bool copyThenUnlink(const std::string& from, const std::string& to)
{
    const int in = openRetry(from.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    const int out = openRetry(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    ::fchmod(out, st.st_mode & 07777);  // an existing target keeps its old bits otherwise

    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
        if (!ok) break;
    }
    if (ok && ::fsync(out) != 0) ok = false;
    int e = errno;
    if (::close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    ::close(in);
    if (!ok) {
        ::unlink(to.c_str());
        errno = e;
        return false;
    }
    if (::unlink(from.c_str()) != 0) return false;
    return true;
}

} // namespace

bool FileUtils::renameFile(const std::string& from, const std::string& to)
{
    int e = 0;
    if (renameFile(from, to, e)) return true;
    LOGF(NS_CORE::INFO, "'%s'=>'%s' failed : %s", from, to, NS_PLAT::errorText(e));
    return false;
}

bool FileUtils::renameFile(const std::string& from, const std::string& to, int& error)
{
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno;
    if (error == EXDEV) {
        if (copyThenUnlink(from, to)) return true;
        error = errno;
    }
    return false;
}

} // namespace NS_UTL
