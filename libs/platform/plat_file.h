#pragma once
// Files through the C runtime's descriptors and streams. Paths are UTF-8
// texts; on Windows they reach the system as UTF-16. Every file the layer
// opens is not inherited by child processes (close-on-exec on Linux,
// no-inherit on Windows) and, on Windows, opened in binary mode.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace NS_PLAT {

// The folder separator of the paths the system gives (the executable's path,
// the working folder): '\\' on Windows, '/' elsewhere. Both systems' paths
// may reach a program; cutting a file name from a path takes either.
#if defined(_WIN32)
inline constexpr char k_pathSeparator = '\\';
#else
inline constexpr char k_pathSeparator = '/';
#endif

// Makes binary the default mode of files opened without one (Windows; files
// are always binary on Linux).
void setBinaryFileMode();
// open(): flags and mode as the C runtime's (O_RDWR, O_CREAT, ...; mode
// 0600 style, of which Windows keeps only the owner's write bit). The
// descriptor, or -1 with errno set.
int openFile(const char* path, int flags, int mode);
// fopen() with the C runtime's mode text ("r", "a+", ...).
FILE* openStream(const char* path, const char* mode);
int closeFile(int fd);
// True when child processes would inherit the descriptor (the layer's files
// never are): no close-on-exec on Linux, the handle's inherit flag on Windows.
bool isFileInherited(int fd);
// write() and read(): the count, or -1 with errno set.
int64_t writeFile(int fd, const void* data, size_t size);
int64_t readFile(int fd, void* data, size_t size);
// Flushes the file's data to the disk (fsync, _commit). 0 or -1 with errno.
int flushFile(int fd);
// The size of an open file, -1 on failure.
int64_t fileSize(int fd);
// True when a file or folder of that path exists.
bool pathExists(const char* path);
// True while path names the file that fd has open: false once that file was
// removed, or another file was put at the path.
bool sameFile(int fd, const char* path);
// True where nobody can remove, rename or replace a file while the layer
// holds it open (Windows: the layer opens files without delete sharing), so
// that what sameFile checks can only change on the other systems.
#if defined(_WIN32)
inline constexpr bool k_openFilesStayInPlace = true;
#else
inline constexpr bool k_openFilesStayInPlace = false;
#endif
// Deletes a file. 0 or -1 with errno set.
int removeFile(const char* path);
// Gives the owner read and write permission. 0 or -1 with errno set.
int makeWritable(const char* path);
// Makes an open file readable and writable by its owner alone, whatever the
// process's umask (Linux: mode 0600; Windows files have no mode bits: their
// folder's access rules apply). 0 or -1 with errno set.
int makePrivate(int fd);
// Moves a file onto another path, replacing a file there, also across
// volumes (a copy, then the source is removed). 0, else the system's error
// (errno on Linux, GetLastError on Windows; errorText describes it).
int moveFile(const char* from, const char* to);
// Sets the working folder. 0 or -1 with errno set.
int changeFolder(const char* path);
// Creates a folder (Linux: with mode; Windows has no mode). 0 or -1 (errno).
int makeFolder(const char* path, int mode);

} // namespace NS_PLAT
