/*
 * Keeps one folder string per id in a process-wide table, filled by set() or setDefaults() and
 * read by get(). Access goes through entry(), which rejects ids outside the table. Nothing here
 * locks, so writes must be finished before other threads read.
 */
#include "core_paths.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "core_assert.h"

namespace NS_CORE {

namespace {

struct PathInfo {
    std::string path;
    bool is_set = false;
};

// A static inside the function is built on first use, so even another file's static initialiser
// can call set().
std::array<PathInfo, Paths::Count>& table()
{
    static std::array<PathInfo, Paths::Count> s_table;
    return s_table;
}

PathInfo& entry(Paths::Id id)
{
    if (id < 0 || id >= Paths::Count) throw std::out_of_range("Paths: no such folder id");
    return table()[static_cast<size_t>(id)];
}

} // namespace

void Paths::set(Id id, std::string path)
{
    PathInfo& pi = entry(id);
    pi.path = std::move(path);
    pi.is_set = true;
}

// The reference points into the table, so a later set() of the same id changes the string behind
// it.
const std::string& Paths::get(Id id)
{
    const PathInfo& pi = entry(id);
    GASSERT(pi.is_set, name(id));
    return pi.path;
}

std::string Paths::get(Id id, const std::string& name)
{
    return get(id) + "/" + name;
}

const char* Paths::name(Id id)
{
    switch (id) {
    case Assets: return "Assets";
    case Settings: return "Settings";
    case Work: return "Work";
    case Temp: return "Temp";
    case Logs: return "Logs";
    }
    return "?";
}

void Paths::setDefaults()
{
    set(Assets, "assets");
    set(Settings, "settings");
    set(Work, "work");
    set(Temp, "work/tmp");
    set(Logs, "work/logs");
}

} // namespace NS_CORE
