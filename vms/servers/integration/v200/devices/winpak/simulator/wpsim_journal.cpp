// The simulator's journal.

#include "wpsim_journal.h"

#include "plat_file.h"
#include "plat_process.h"

#include <fcntl.h>

#include <cstdint>

namespace NS_WPSIM {

Journal::~Journal()
{
    closeFile();
}

void Journal::append(const std::string& text)
{
    std::string line = std::to_string(NS_PLAT::tickCountMs()) + " " + std::to_string(NS_PLAT::threadId()) + " " + text;
    std::lock_guard<std::mutex> lock(d_mu);
    if (!d_path.empty()) writeToFile(line + "\n");
    if (d_window.size() >= kWindow) d_window.pop_front();
    d_window.push_back(std::move(line));
}

std::vector<std::string> Journal::lines() const
{
    std::lock_guard<std::mutex> lock(d_mu);
    return {d_window.begin(), d_window.end()};
}

void Journal::setPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(d_mu);
    closeFile();
    d_path = path;
}

std::string Journal::path() const
{
    std::lock_guard<std::mutex> lock(d_mu);
    return d_path;
}

void Journal::writeToFile(const std::string& line)
{
    // The file stays open between lines. Whoever reads it may remove or
    // replace it meanwhile (where the system lets them): then the next line
    // goes to a new file at the path, as it would if the file were opened for
    // every line.
    if (d_fd >= 0 && !NS_PLAT::k_openFilesStayInPlace && !NS_PLAT::sameFile(d_fd, d_path.c_str())) closeFile();
    if (d_fd < 0) {
        d_fd = NS_PLAT::openFile(d_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (d_fd < 0) return;
    }
    // One write per line (append mode), so that lines of several processes
    // never interleave.
    (void)NS_PLAT::writeFile(d_fd, line.data(), line.size());
}

void Journal::closeFile()
{
    if (d_fd >= 0) NS_PLAT::closeFile(d_fd);
    d_fd = -1;
}

} // namespace NS_WPSIM
