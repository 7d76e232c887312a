#include "utl_file.h"

#include <cerrno>
#include <fcntl.h>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "core_wrapper.h"
#include "plat_file.h"
#include "plat_process.h"

namespace NS_UTL {

File::~File()
{
    close();
}

void File::error(const std::string& text) const
{
    if (d_logErrors) LOGW(NS_CORE::WARN, text);
}

bool File::open(const std::string& path)
{
    if (!CHECKF(d_fd < 0, "can't open '%s', '%s' already open", path, d_name)) return false;

    int fd;
    do {
        fd = NS_CORE::Wrapper::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT, OpenMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        error(NS_CORE::VarArgs::format("File:openFile(%s,%d,%d) - failed opening", path, static_cast<int>(OpenFlags),
                                       static_cast<int>(OpenMode)));
        errno = e;
        return false;
    }
    d_fd = fd;
    d_name = path;
    d_flags = OpenFlags;
    d_mode = OpenMode;
    d_written = 0;
    return true;
}

int64_t File::write(const void* data, size_t size)
{
    if (!CHECKF(d_fd >= 0)) return -1;
    if (!CHECKF((d_flags & WriteAccess) != 0)) return -1;

    // A regular file takes the whole range in one write; the loop only covers
    // interruptions and short writes, so that no part of a line is dropped.
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const int64_t n = NS_PLAT::writeFile(d_fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            error(NS_CORE::VarArgs::format("File(%s):writeFrom - failed writing %d bytes with error %d:%s", d_name,
                                           static_cast<int>(size), e, NS_PLAT::crtErrorText(e)));
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    d_written += done;
    if (d_flags & CommitOnWrite) NS_PLAT::flushFile(d_fd);
    return static_cast<int64_t>(done);
}

int64_t File::size() const
{
    if (!CHECKF(d_fd >= 0)) return -1;
    return fileSize(d_fd);
}

int64_t File::fileSize(int fd)
{
    return NS_PLAT::fileSize(fd);
}

void File::close()
{
    if (d_fd < 0) return;
    if (d_flags & CommitOnClose) NS_PLAT::flushFile(d_fd);
    if (d_ownsFd) NS_PLAT::closeFile(d_fd);
    d_fd = -1;
    d_flags = 0;
    d_written = 0;
    d_name.clear();
}

} // namespace NS_UTL
