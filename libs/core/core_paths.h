#pragma once
// The program's well-known folders, relative to the working folder, with "/"
// as separator. Set on the main thread at start-up, read afterwards.

#include <string>

namespace NS_CORE {

class Paths {
public:
    enum Id : int { Assets = 0, Settings = 1, Work = 2, Temp = 3, Logs = 4 };
    static constexpr int Count = 5;

    // Stores the folder of id; an id outside the table throws std::out_of_range.
    static void set(Id id, std::string path);
    // The folder of id (a failed check names the id when it was never set).
    static const std::string& get(Id id);
    // The folder of id, "/" and name.
    static std::string get(Id id, const std::string& name);
    // The Logs folder.
    static const std::string& logs() { return get(Logs); }
    // The id's name ("Logs").
    static const char* name(Id id);
    // Assets "assets", Settings "settings", Work "work", Temp "work/tmp", Logs "work/logs".
    static void setDefaults();
};

} // namespace NS_CORE
