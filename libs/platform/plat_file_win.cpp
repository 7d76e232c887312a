// Files over the C runtime's wide-character functions.
#include "plat_file.h"

#include <cerrno>
#include <cstdlib>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

// UTF-8 to UTF-16; false (errno EINVAL) for a text that is not UTF-8.
bool widen(const char* text, std::wstring& out)
{
    out.clear();
    if (!text) {
        errno = EINVAL;
        return false;
    }
    if (!*text) return true;
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0) {
        errno = EINVAL;
        return false;
    }
    out.resize(static_cast<size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return true;
}

} // namespace

void setBinaryFileMode()
{
    _fmode = _O_BINARY;
}

int openFile(const char* path, int flags, int mode)
{
    std::wstring w;
    if (!widen(path, w)) return -1;
    const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return ::_wopen(w.c_str(), flags | _O_NOINHERIT | _O_BINARY, pmode);
}

FILE* openStream(const char* path, const char* mode)
{
    std::wstring w, m;
    if (!widen(path, w) || !widen(mode, m)) return nullptr;
    // 'N': the descriptor is not inherited by child processes.
    m += L'N';
    return ::_wfopen(w.c_str(), m.c_str());
}

int closeFile(int fd)
{
    return ::_close(fd);
}

bool isFileInherited(int fd)
{
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD flags = 0;
    return h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

int64_t writeFile(int fd, const void* data, size_t size)
{
    const unsigned n = size > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned>(size);
    return ::_write(fd, data, n);
}

int64_t readFile(int fd, void* data, size_t size)
{
    const unsigned n = size > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned>(size);
    return ::_read(fd, data, n);
}

int flushFile(int fd)
{
    return ::_commit(fd);
}

int64_t fileSize(int fd)
{
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool pathExists(const char* path)
{
    std::wstring w;
    return widen(path, w) && ::GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool sameFile(int fd, const char* path)
{
    // The C runtime opens files without delete sharing, so nobody renames or
    // replaces the file while fd is open; it can only be marked for removal.
    const HANDLE held = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    FILE_STANDARD_INFO standard{};
    std::wstring w;
    if (held == INVALID_HANDLE_VALUE || !widen(path, w) ||
        !::GetFileInformationByHandleEx(held, FileStandardInfo, &standard, sizeof standard) || standard.DeletePending)
        return false;
    // The path names the same file when volume and file index agree.
    const HANDLE named = ::CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = ::GetFileInformationByHandle(held, &a) && ::GetFileInformationByHandle(named, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

int removeFile(const char* path)
{
    std::wstring w;
    if (!widen(path, w)) return -1;
    return ::_wunlink(w.c_str());
}

int makeWritable(const char* path)
{
    std::wstring w;
    if (!widen(path, w)) return -1;
    return ::_wchmod(w.c_str(), _S_IREAD | _S_IWRITE);
}

int makePrivate(int fd)
{
    if (::_get_osfhandle(fd) == -1) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int moveFile(const char* from, const char* to)
{
    std::wstring f, t;
    if (!widen(from, f) || !widen(to, t)) return ERROR_INVALID_NAME;
    if (::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return 0;
    return static_cast<int>(::GetLastError());
}

int changeFolder(const char* path)
{
    std::wstring w;
    if (!widen(path, w)) return -1;
    return ::_wchdir(w.c_str());
}

int makeFolder(const char* path, int)
{
    std::wstring w;
    if (!widen(path, w)) return -1;
    return ::_wmkdir(w.c_str());
}

} // namespace NS_PLAT
