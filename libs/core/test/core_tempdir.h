#pragma once
// Temporary folders for tests. Each is removed, with what it holds, when the
// process that made it ends normally; a forked child that exits never removes
// its parent's folders.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "plat_processid.h"

namespace coretest {

// Removes a folder and all it holds; quietly leaves what cannot be removed.
// The entries are listed first and removed after, each at most once: the
// Windows build's std::filesystem::remove_all loops for ever on an entry that
// is gone by the time it comes to remove it (a file that a process just ended
// held open disappears only when the system lets go of it). beforeEach, when
// given, is called with each entry just before it is removed.
inline void removeTree(const std::filesystem::path& dir,
                       const std::function<void(const std::filesystem::path&)>& beforeEach = {})
{
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const std::filesystem::path& entry : entries) {
        if (beforeEach) beforeEach(entry);
        std::error_code e;
        // A link to a folder goes, never what it points to.
        if (std::filesystem::symlink_status(entry, e).type() == std::filesystem::file_type::directory)
            removeTree(entry, beforeEach);
        else
            std::filesystem::remove(entry, e);
    }
    std::filesystem::remove(dir, ec);
}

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
            for (const auto& [pid, dir] : reg.dirs)
                if (pid == NS_PLAT::currentProcessId()) removeTree(dir);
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
