/*
 * Finds folders from the executable's path and changes the working folder. getModuleFilename feeds
 * getModuleDir, which feeds the two setters that work relative to the executable, and both of
 * those end in setCurrentDir. getInstallationDir asks NS_PLAT directly, because the other route
 * logs its failures. The functions with an out parameter write it only on success, so a caller's
 * string survives a false return.
 */
#include "core_dir.h"

#include <cerrno>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "plat_file.h"
#include "plat_process.h"

namespace NS_CORE {

bool Dir::getModuleFilename(std::string& out)
{
    std::string path = NS_PLAT::executablePath();
    if (path.empty()) {
        LOGW(WARN, "Dir::getModuleFilename: failed to read the executable's path");
        return false;
    }
    out = std::move(path);
    return true;
}

bool Dir::getModuleDir(std::string& out)
{
    std::string path;
    if (!getModuleFilename(path)) return false;
    // Either separator ends the folder: the system's paths use backslashes on
    // Windows and slashes elsewhere.
    const size_t pos = path.find_last_of("/\\");
    if (!CHECKF(pos != std::string::npos, path)) return false;
    out = path.substr(0, pos);
    return true;
}

bool Dir::setCurrentDir(const std::string& folder)
{
    if (NS_PLAT::changeFolder(folder.c_str()) == 0) return true;
    // Saved at once, since formatting and logging the message may overwrite errno.
    const int e = errno;
    LOGWF(WARN, "%s: %s", VarArgs::format("Dir::setCurrentDir: Failed to set working to '%s'", folder),
          NS_PLAT::crtErrorText(e));
    return false;
}

bool Dir::setCurrentDirRelativeToModuleDir(const std::string& rel)
{
    std::string module;
    if (!getModuleDir(module)) {
        LOGAT();
        return false;
    }
    // A folder shorter than rel cannot end in it.
    if (module.size() < rel.size() || module.compare(module.size() - rel.size(), rel.size(), rel) != 0) {
        LOGF(WARN, "'%s' not in '%s'", rel, module);
        return false;
    }
    return setCurrentDir(module.substr(0, module.size() - rel.size()));
}

bool Dir::setCurrentDirToModuleDir()
{
    std::string module;
    if (!getModuleDir(module)) {
        LOGAT();
        return false;
    }
    return setCurrentDir(module);
}

bool Dir::getInstallationDir(const std::string& rel, std::string& out)
{
    std::string path = NS_PLAT::executablePath();
    size_t slash = lastSeparator(path);
    if (slash == std::string::npos) return false;
    path.resize(slash); // the executable's folder
    // With rel "bin", "/x/bin/prog" has become "/x/bin" and is now cut to "/x/"; the loop further
    // down drops the slash. "/x/tools" does not match and gives its parent, "/x".
    if (!rel.empty() && path.size() >= rel.size() && path.compare(path.size() - rel.size(), rel.size(), rel) == 0) {
        path.resize(path.size() - rel.size());
    } else {
        slash = lastSeparator(path);
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    // Nothing is left when the executable lies directly in the root: "/prog" is cut to an empty
    // text, and the separator alone stands for the root.
    out = path.empty() ? std::string(1, separator()) : path;
    return true;
}

int64_t Dir::write(int fd, const void* data, size_t size)
{
    return NS_PLAT::writeFile(fd, data, size);
}

} // namespace NS_CORE
