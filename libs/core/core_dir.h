#pragma once
// Folder functions: the running executable's path and folder, and the working
// folder. Programs keep their executable in a sub-folder of the installation
// folder ("bin") and work in the installation folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plat_file.h"

namespace NS_CORE {

class Dir {
public:
    // Full path of the running executable.
    static bool getModuleFilename(std::string& out);
    // The executable's folder (its path cut before the last separator).
    static bool getModuleDir(std::string& out);
    static bool setCurrentDir(const std::string& folder);
    // The executable's folder less a trailing rel becomes the working folder:
    // "/x/bin" with rel "bin" gives "/x/". A folder that does not end in rel
    // is logged at WARN and left alone.
    static bool setCurrentDirRelativeToModuleDir(const std::string& rel);
    // The executable's folder becomes the working folder.
    static bool setCurrentDirToModuleDir();
    // The installation folder, without a trailing separator: the folder that
    // setCurrentDirRelativeToModuleDir(rel) makes the working folder ("/x" for
    // "/x/bin"), or the parent of the executable's folder when that does not
    // end in rel. Logs nothing: it serves before the log is set up.
    static bool getInstallationDir(const std::string& rel, std::string& out);
    // The system's separator: a backslash on Windows, '/' elsewhere.
    static constexpr char separator() { return NS_PLAT::k_pathSeparator; }
    // The last separator of a path, '/' or '\\' (paths of either system
    // reach the program: the executable's, source files', a peer's); npos
    // when there is none.
    static constexpr size_t lastSeparator(std::string_view path) noexcept { return path.find_last_of("/\\"); }
    // The file name of a path: the text after its last separator, the whole
    // text when it has none.
    static constexpr std::string_view fileName(std::string_view path) noexcept
    {
        const size_t pos = lastSeparator(path);
        return pos == std::string_view::npos ? path : path.substr(pos + 1);
    }
    // A plain write of bytes to a file descriptor.
    static int64_t write(int fd, const void* data, size_t size);
};

} // namespace NS_CORE
