#pragma once
// Temporary folders for tests. Each is removed, with what it holds, when the
// process that made it ends normally; a forked child that exits never removes
// its parent's folders.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace coretest {

namespace tempdir_detail {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<pid_t, std::string>> dirs;
};

inline Registry& registry()
{
    static Registry* r = [] {
        auto* created = new Registry();
        std::atexit([] {
            Registry& reg = registry();
            std::lock_guard<std::mutex> lock(reg.mutex);
            for (const auto& [pid, dir] : reg.dirs) {
                std::error_code ec;
                if (pid == ::getpid()) std::filesystem::remove_all(dir, ec);
            }
            reg.dirs.clear();
        });
        return created;
    }();
    return *r;
}

} // namespace tempdir_detail

// A fresh folder named prefix + six random characters ("" when none can be made).
inline std::string makeTempDir(const std::string& prefix)
{
    std::string pattern = prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::string();
    tempdir_detail::Registry& reg = tempdir_detail::registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.dirs.emplace_back(::getpid(), pattern);
    return pattern;
}

} // namespace coretest
