#pragma once
// Temporary folders for tests. Each is removed, with what it holds, when the
// process that made it ends normally; a forked child that exits never removes
// its parent's folders.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "plat_processid.h"

namespace coretest {

namespace tempdir_detail {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> dirs;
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
                if (pid == NS_PLAT::currentProcessId()) std::filesystem::remove_all(dir, ec);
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
    static const char k_chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 t_random(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(k_chars)) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = prefix;
        for (int i = 0; i < 6; ++i) path += k_chars[pick(t_random)];
        std::error_code ec;
        // create_directory answers false for a folder that is already there.
        if (!std::filesystem::create_directory(path, ec)) {
            if (ec) return std::string();
            continue;
        }
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        tempdir_detail::Registry& reg = tempdir_detail::registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.dirs.emplace_back(NS_PLAT::currentProcessId(), path);
        return path;
    }
    return std::string();
}

} // namespace coretest
