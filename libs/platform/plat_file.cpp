#include "plat_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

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
bool copyThenUnlink(const char* from, const char* to)
{
    const int in = openRetry(from, O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    const int out = openRetry(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    ::fchmod(out, st.st_mode & 07777); // an existing target keeps its old bits otherwise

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
        ::unlink(to);
        errno = e;
        return false;
    }
    if (::unlink(from) != 0) return false;
    return true;
}

} // namespace

void setBinaryFileMode() {}

int openFile(const char* path, int flags, int mode)
{
    return ::open(path, flags | O_CLOEXEC, mode);
}

FILE* openStream(const char* path, const char* mode)
{
    // 'e': the descriptor is not inherited by child processes.
    std::string m(mode);
    m += 'e';
    return ::fopen(path, m.c_str());
}

int closeFile(int fd)
{
    return ::close(fd);
}

bool isFileInherited(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

int64_t writeFile(int fd, const void* data, size_t size)
{
    return static_cast<int64_t>(::write(fd, data, size));
}

int64_t readFile(int fd, void* data, size_t size)
{
    return static_cast<int64_t>(::read(fd, data, size));
}

int flushFile(int fd)
{
    return ::fsync(fd);
}

int64_t fileSize(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool pathExists(const char* path)
{
    return ::access(path, F_OK) == 0;
}

bool sameFile(int fd, const char* path)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

int removeFile(const char* path)
{
    return ::unlink(path);
}

int makeWritable(const char* path)
{
    return ::chmod(path, S_IRUSR | S_IWUSR);
}

int makePrivate(int fd)
{
    return ::fchmod(fd, S_IRUSR | S_IWUSR);
}

int moveFile(const char* from, const char* to)
{
    if (::rename(from, to) == 0) return 0;
    const int e = errno;
    if (e != EXDEV) return e;
    // Across file systems: a copy, then the source goes.
    return copyThenUnlink(from, to) ? 0 : errno;
}

int changeFolder(const char* path)
{
    return ::chdir(path);
}

int makeFolder(const char* path, int mode)
{
    return ::mkdir(path, static_cast<mode_t>(mode));
}

} // namespace NS_PLAT
