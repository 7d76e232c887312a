#pragma once
// The master logger's sink for the log file: one time-stamped line per message,
// the file opened, appended to, committed and closed for every line, and moved
// aside to "<file>.old" once it grows past the size limit.
//
// As the logger's sink it never logs through the logger: a line written from
// inside the sink would come back to it as a recursive call. A file that
// cannot be opened or written loses the line, and a failed move leaves the
// file growing; each is noted once on standard error, and noted again only
// after a line has gone through without trouble.

#include <cstdint>
#include <string>
#include <string_view>

#include "core_v2masterlogger.h"

namespace NS_UTL {

class FileLogger : public NS_CORE::LogImpl {
public:
    static constexpr uint32_t DefaultMaxSize = 5000000;

    // The folder must exist; it is not created.
    FileLogger(std::string folder, std::string fileName, uint32_t maxSize = DefaultMaxSize, int32_t backupCount = 1);

    void log(NS_CORE::LogType type, uint32_t threadNumber, const char* codeName, uint8_t severity,
             std::string_view text) override;

    const std::string& folder() const { return d_folder; }
    const std::string& fileName() const { return d_fileName; }
    std::string path() const { return d_folder + "/" + d_fileName; }

private:
    // False when a move failed.
    bool rotate();
    // One line on standard error, unless the trouble was noted already.
    void note(const std::string& text);
    bool rename(const std::string& from, const std::string& to);

    std::string d_folder;
    std::string d_fileName;
    uint32_t d_maxSize;
    int32_t d_backupCount;
    bool d_noted = false; // calls are serialised by the logger
};

} // namespace NS_UTL
