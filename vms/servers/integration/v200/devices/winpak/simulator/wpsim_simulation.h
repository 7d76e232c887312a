#pragma once
// Internal: the simulated WinPak's state (what scripts set, what happened)
// and the journal, one per process, behind the controller and the server
// objects.

#include "wpsim_controller.h"
#include "wpsim_journal.h"
#include "wpsim_state.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace NS_WPSIM {

inline constexpr int kMethodCount = static_cast<int>(Method::ListConnectedDevices) + 1;

// What a scenario or a command can change, except the event queue.
struct Config {
    std::vector<std::pair<std::string, std::string>> users;
    std::vector<Device> devices;
    std::map<Method, MethodScript> methods;
    ListAnswer list = ListAnswer::Normal;
    bool restarted = false;
    std::optional<uint32_t> savedCommStatus;

    Device* findDevice(uint32_t id);
    const Device* findDevice(uint32_t id) const;
    void putDevice(const Device& d); // replaces a device of the same id
};

// Everything a scenario or a command can change.
struct Script {
    Config config;
    std::deque<QueuedEvent> events;
};

struct Simulation {
    // Guards everything below except the journal, which has its own lock.
    mutable std::mutex mu;
    Script script;
    uint64_t calls[kMethodCount] = {};
    int liveServers = 0;
    int heldSinks = 0;
    Journal journal;
};

// The simulation of this process (it lives until the process ends: the
// control socket's thread uses it).
Simulation& simulation();
// Loads the scenario file of WPSIM_SCENARIO on the first use of the state.
void ensureScenario();
// The scenario of WPSIM_SCENARIO; an empty script when there is none or it
// is bad (with one line on standard error). Marks the first use as done.
Script scenarioScript();
// Marks the first use as done without reading the scenario file.
void skipScenario();

// WinPak restarting (see Controller::restart); true when it went offline.
bool playRestart(Config& c, std::deque<QueuedEvent>& events);

} // namespace NS_WPSIM
