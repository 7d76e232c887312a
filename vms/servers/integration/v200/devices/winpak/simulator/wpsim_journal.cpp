// The simulator's journal.

#include "wpsim_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace NS_WPSIM {

namespace {

uint64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace

Journal::~Journal()
{
    closeFile();
}

void Journal::append(const std::string& text)
{
    std::string line =
        std::to_string(nowMs()) + " " + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + " " + text;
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
    // replace it meanwhile: then the next line goes to a new file at the path,
    // as it would if the file were opened for every line.
    struct stat st {};
    if (d_fd >= 0 && (::stat(d_path.c_str(), &st) != 0 || st.st_dev != d_dev || st.st_ino != d_ino)) closeFile();
    if (d_fd < 0) {
        d_fd = ::open(d_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (d_fd < 0) return;
        if (::fstat(d_fd, &st) == 0) {
            d_dev = st.st_dev;
            d_ino = st.st_ino;
        }
    }
    // One write per line (O_APPEND), so that lines of several processes never
    // interleave.
    ssize_t n = ::write(d_fd, line.data(), line.size());
    (void)n;
}

void Journal::closeFile()
{
    if (d_fd >= 0) ::close(d_fd);
    d_fd = -1;
    d_dev = 0;
    d_ino = 0;
}

} // namespace NS_WPSIM
