#pragma once
// The simulator's journal: every call it receives, one line each, appended
// to a file (all of them) and kept in memory (the most recent ones only).

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace NS_WPSIM {

class Journal {
public:
    // Lines the in-process controller can still read back; older ones are
    // only in the file.
    static constexpr size_t kWindow = 10000;

    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Appends "<ms> <tid> <text>" to the window and to the file.
    void append(const std::string& text);
    // The window, oldest first.
    std::vector<std::string> lines() const;
    // "" for no file. The file is opened on the next line and kept open.
    void setPath(const std::string& path);
    std::string path() const;

private:
    void writeToFile(const std::string& line);
    void closeFile();

    mutable std::mutex d_mu;
    std::deque<std::string> d_window;
    std::string d_path;
    int d_fd = -1;
};

} // namespace NS_WPSIM
