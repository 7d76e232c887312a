#include "core_minidump.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "core_dir.h"
#include "core_v2masterlogger.h"
#include "plat_fault.h"
#include "plat_file.h"
#include "plat_process.h"

#ifndef PORTWELL_BUILD_TAG
#define PORTWELL_BUILD_TAG "dev"
#endif

namespace NS_CORE {

namespace {

constexpr char kDumpFolder[] = "/dumps";
constexpr char kJournal[] = "/files/dumps.log";

// The folder that dumps and the journal go below: "." until the program names
// its installation folder. Kept in static storage, read in the fault handler.
char s_root[2048] = ".";

// Fixed-size text without allocation.
struct RawText {
    char text[4096];
    size_t len = 0;
    RawText() { text[0] = 0; }
    RawText& operator<<(const char* s)
    {
        const size_t n = std::strlen(s);
        // Clips to the room left, keeping one byte for the terminator: at len 4090 a 10-byte
        // string adds 5 bytes.
        const size_t k = n < sizeof(text) - 1 - len ? n : sizeof(text) - 1 - len;
        std::memcpy(text + len, s, k);
        len += k;
        text[len] = 0;
        return *this;
    }
};

} // namespace

const char* BuildTag()
{
    return PORTWELL_BUILD_TAG;
}

bool SetDumpRoot(const std::string& folder)
{
    std::string root = folder;
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    if (root == "/" || root == "\\") root.clear(); // "/dumps", not "//dumps"
    if (folder.empty() || root.size() >= sizeof(s_root) || root.find('\0') != std::string::npos) return false;
    std::memcpy(s_root, root.c_str(), root.size() + 1);
    return true;
}

int WriteMiniDump(const NS_PLAT::FaultInfo* info)
{
    // The dump itself is written with raw calls on the stack only.
    char exe[4096];
    NS_PLAT::executablePathRaw(exe, sizeof(exe));
    const std::string_view name = Dir::fileName(exe);
    char base[1024];
    std::strncpy(base, name.data(), sizeof(base) - 1);
    base[sizeof(base) - 1] = 0;
    const size_t baseLen = std::strlen(base);
    if (baseLen > 4 && std::strcmp(base + baseLen - 4, ".exe") == 0) base[baseLen - 4] = 0;
    if (base[0] == 0) std::strcpy(base, "unknown");

    RawText folder;
    folder << s_root << kDumpFolder;
    RawText path;
    path << folder.text << "/" << base << "-" << BuildTag() << ".dmp";
    RawText journal;
    journal << s_root << kJournal;

    int error = 0;
    const int fd = NS_PLAT::createDumpFile(folder.text, path.text, error);
    if (fd >= 0) {
        error = NS_PLAT::writeDumpReport(fd, info, BuildTag());
        NS_PLAT::closeFile(fd);
    }

    // The journal line goes out before the log line, with raw calls.
    const time_t now = ::time(nullptr);
    tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    const int jfd = NS_PLAT::openFile(journal.text, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (jfd >= 0) {
        RawText line;
        line << stamp << ": " << base << " " << BuildTag() << "\n";
        int64_t n;
        do {
            n = NS_PLAT::writeFile(jfd, line.text, line.len);
        } while (n < 0 && errno == EINTR);
        NS_PLAT::closeFile(jfd);
    }
    // What follows may allocate and lock: a fault inside the logger would stop
    // here, so the journal line is already written.
    if (MasterLogger::isEnabled(CRIT)) {
        if (error != 0)
            ThreadLogger::get().write(CRIT,
                                      VarArgs::format("Failed to write minidump for '%s' to '%s', version '%s' (%s)",
                                                      base, path.text, BuildTag(), NS_PLAT::errorText(error)));
        else
            ThreadLogger::get().write(
                CRIT, VarArgs::format("Wrote minidump for '%s' to '%s', version '%s'", base, path.text, BuildTag()));
    }

    return 1;
}

} // namespace NS_CORE
