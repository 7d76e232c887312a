#pragma once
// File functions on UTF-8 paths.

#include <string>

namespace NS_UTL {

class FileUtils {
public:
    // Moves from onto to, replacing an existing file. Across file systems the
    // file is copied and the original removed. Failure is logged at INFO.
    static bool renameFile(const std::string& from, const std::string& to);
    // The same move without a log line: on failure error holds the errno value.
    static bool renameFile(const std::string& from, const std::string& to, int& error);
};

} // namespace NS_UTL
