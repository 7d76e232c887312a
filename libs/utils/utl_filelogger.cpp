#include "utl_filelogger.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core_clock.h"
#include "core_datetime.h"
#include "core_varargs.h"
#include "plat_process.h"
#include "plat_file.h"
#include "utl_file.h"
#include "utl_fileutils.h"

namespace NS_UTL {

FileLogger::FileLogger(std::string folder, std::string fileName, uint32_t maxSize, int32_t backupCount)
    : d_folder(std::move(folder)), d_fileName(std::move(fileName)), d_maxSize(maxSize), d_backupCount(backupCount)
{}

void FileLogger::log(NS_CORE::LogType, uint32_t, const char*, uint8_t, std::string_view text)
{
    const std::string filePath = path();
    File file;
    file.setLogErrors(false);
    if (!file.open(filePath)) {
        const int e = errno;
        note(NS_CORE::VarArgs::format("cannot open '%s': %s; lines are lost until it opens", filePath,
                                      NS_PLAT::crtErrorText(e)));
        return;
    }

    const time_t now = static_cast<time_t>(NS_CORE::CachedClock::utcSeconds());
    tm local{};
    NS_CORE::LocalTm(local, now); // reports its own failure and gives 1900-01-01

    // The day of the month appears twice: after the date and before the time.
    char stamp[30];
    const size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %d %H:%M:%S", &local);

    // Built by length, so that a NUL inside the text is written as it is.
    std::string line;
    line.reserve(n + text.size() + 2);
    line.append(stamp, n);
    line.push_back(' ');
    line.append(text);
    line.push_back('\n');
    if (file.write(line.data(), line.size()) < 0) {
        const int e = errno;
        note(NS_CORE::VarArgs::format("cannot write '%s': %s; lines are lost until it can", filePath,
                                      NS_PLAT::crtErrorText(e)));
        return;
    }

    bool ok = true;
    if (file.size() > static_cast<int64_t>(d_maxSize)) {
        file.close();
        ok = rotate();
    }
    file.close();
    if (ok) d_noted = false;
}

void FileLogger::note(const std::string& text)
{
    if (d_noted) return;
    d_noted = true;
    const std::string line = "UTL::FileLogger::log - " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool FileLogger::rename(const std::string& from, const std::string& to)
{
    int e = 0;
    if (FileUtils::renameFile(from, to, e)) return true;
    note(NS_CORE::VarArgs::format("failed renaming %s to %s: %s; the file keeps growing until it can", from, to,
                                  NS_PLAT::errorText(e)));
    return false;
}

bool FileLogger::rotate()
{
    const std::string filePath = path();
    if (d_backupCount == 1) return rename(filePath, filePath + ".old");

    const auto numbered = [&](int i) { return NS_CORE::VarArgs::format("%s/%s.%d", d_folder, d_fileName, i); };
    bool ok = true;
    for (int i = d_backupCount; i >= 0; --i) {
        const std::string from = numbered(i);
        // Backups that were never made are not there to move.
        if (!NS_PLAT::pathExists(from.c_str())) continue;
        if (!rename(from, numbered(i + 1))) ok = false;
    }
    if (!rename(filePath, filePath + ".0")) ok = false;
    NS_PLAT::removeFile(numbered(d_backupCount + 1).c_str());
    return ok;
}

} // namespace NS_UTL
