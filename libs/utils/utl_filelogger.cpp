#include "utl_filelogger.h"

#include <ctime>
#include <utility>

#include "core_assert.h"
#include "core_clock.h"
#include "core_datetime.h"
#include "plat_file.h"
#include "utl_file.h"
#include "utl_fileutils.h"

namespace NS_UTL {

FileLogger::FileLogger(std::string folder, std::string fileName, uint32_t maxSize, int32_t backupCount)
    : d_folder(std::move(folder)), d_fileName(std::move(fileName)), d_maxSize(maxSize), d_backupCount(backupCount)
{
}

void FileLogger::log(NS_CORE::LogType, uint32_t, const char*, uint8_t, std::string_view text)
{
    const std::string filePath = path();
    File file;
    if (!CHECKF(file.open(filePath))) return;

    const time_t now = static_cast<time_t>(NS_CORE::CachedClock::utcSeconds());
    tm local{};
    NS_CORE::LocalTm(local, now);  // reports its own failure and gives 1900-01-01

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
    file.write(line.data(), line.size());

    if (file.size() > static_cast<int64_t>(d_maxSize)) {
        file.close();
        rotate();
    }
    file.close();
}

void FileLogger::rotate()
{
    const std::string filePath = path();
    if (d_backupCount == 1) {
        const std::string old = filePath + ".old";
        if (!FileUtils::renameFile(filePath, old)) CHECKF(false, "failed renaming %s to %s", filePath, old);
        return;
    }

    const auto numbered = [&](int i) { return NS_CORE::VarArgs::format("%s/%s.%d", d_folder, d_fileName, i); };
    for (int i = d_backupCount; i >= 0; --i) {
        const std::string from = numbered(i);
        // Backups that were never made are not there to move.
        if (!NS_PLAT::pathExists(from.c_str())) continue;
        const std::string to = numbered(i + 1);
        if (!FileUtils::renameFile(from, to)) CHECKF(false, "%s=>%s", from, to);
    }
    const std::string first = filePath + ".0";
    if (!FileUtils::renameFile(filePath, first)) CHECKF(false, filePath);
    NS_PLAT::removeFile(numbered(d_backupCount + 1).c_str());
}

} // namespace NS_UTL
