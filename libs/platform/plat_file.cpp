#include "plat_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

void setBinaryFileMode() {}

int openFile(const char* path, int flags, int mode) { return ::open(path, flags | O_CLOEXEC, mode); }

FILE* openStream(const char* path, const char* mode)
{
    // 'e': the descriptor is not inherited by child processes.
    std::string m(mode);
    m += 'e';
    return ::fopen(path, m.c_str());
}

int closeFile(int fd) { return ::close(fd); }

int64_t writeFile(int fd, const void* data, size_t size) { return static_cast<int64_t>(::write(fd, data, size)); }

int64_t readFile(int fd, void* data, size_t size) { return static_cast<int64_t>(::read(fd, data, size)); }

int flushFile(int fd) { return ::fsync(fd); }

int64_t fileSize(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int removeFile(const char* path) { return ::unlink(path); }

int makeWritable(const char* path) { return ::chmod(path, S_IRUSR | S_IWUSR); }

int changeFolder(const char* path) { return ::chdir(path); }

int makeFolder(const char* path, int mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }

} // namespace NS_PLAT
