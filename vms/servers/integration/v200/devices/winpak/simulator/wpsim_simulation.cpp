// The simulated WinPak's state and what the server objects ask of it.

#include "wpsim_simulation.h"

#include "wpsim_controlsocket.h"
#include "wpsim_scenario.h"

#include "plat_com_text.h"

#include <cstdio>
#include <cstdlib>

namespace NS_WPSIM {

// Linear search that answers the first match. The pointer goes into the vector, so a later
// putDevice that appends can invalidate it.
Device* Config::findDevice(uint32_t id)
{
    for (auto& d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

const Device* Config::findDevice(uint32_t id) const
{
    // The search modifies nothing, so casting const away is harmless; the return type puts it
    // back.
    return const_cast<Config*>(this)->findDevice(id);
}

void Config::putDevice(const Device& d)
{
    // Overwriting in place keeps the device's position in the list and keeps ids unique among
    // devices added this way.
    if (Device* old = findDevice(d.id))
        *old = d;
    else
        devices.push_back(d);
}

Simulation& simulation()
{
    // Never deleted. The journal path is set inside the initialiser, which runs once, so no thread
    // can get the object before its path is in place.
    static Simulation* s = [] {
        auto* p = new Simulation();
        if (const char* j = std::getenv(kJournalEnv); j != nullptr && *j != 0) p->journal.setPath(j);
        return p;
    }();
    return *s;
}

namespace {

// Shared by scenarioScript, skipScenario and ensureScenario: whichever comes first settles whether
// the automatic load still happens.
std::once_flag g_scenarioOnce;

Script readScenarioFile()
{
    Script s;
    const char* path = std::getenv(kScenarioEnv);
    if (path == nullptr || *path == 0) return s;
    std::string text, error;
    // On failure a new Script is returned, so nothing applyText did to s before it failed reaches
    // the caller.
    if (!readTextFile(path, &text, &error) || !applyText(s, text, &error, nullptr)) {
        std::fprintf(stderr, "wpsim: scenario '%s' not loaded: %s\n", path, error.c_str());
        return Script{};
    }
    return s;
}

} // namespace

Script scenarioScript()
{
    Script s = readScenarioFile();
    // The file is read on each call, but using up the flag keeps a later ensureScenario from
    // overwriting the script set meanwhile.
    std::call_once(g_scenarioOnce, [] {});
    return s;
}

void skipScenario()
{
    std::call_once(g_scenarioOnce, [] {});
}

void ensureScenario()
{
    // The file is read before the mutex is taken. The mutex is not recursive, so callers must not
    // hold it here; the state functions below call this first and lock afterwards.
    std::call_once(g_scenarioOnce, [] {
        Script s = readScenarioFile();
        std::lock_guard<std::mutex> lock(simulation().mu);
        simulation().script = std::move(s);
    });
}

namespace {

std::string eventXml(const char* device, const char* status)
{
    return std::string("<DeviceMessage><ADV_Hid>1</ADV_Hid><ADV_DeviceName>") + device +
           "</ADV_DeviceName><ADV_Status>" + status + "</ADV_Status></DeviceMessage>";
}

} // namespace

// Alternates between two phases. With a communication server at status 5, the first call saves 5,
// sets 801 and returns true; the second restores 5 and returns false. It takes no lock itself.
bool playRestart(Config& c, std::deque<QueuedEvent>& events)
{
    static const char* const servers[] = {"Communication Server", "GuardTour Server", "Schedule Server"};
    Device* comm = nullptr;
    for (auto& d : c.devices)
        if (NS_PLAT::utf16ToUtf8(d.name) == "Communication Server") comm = &d;
    if (!c.restarted) {
        for (const char* name : servers)
            events.push_back({QueuedEvent::Text, NS_PLAT::utf8ToUtf16(eventXml(name, "801"))});
        if (comm) {
            c.savedCommStatus = comm->status;
            comm->status = 801;
        }
        c.restarted = true;
        return true;
    }
    for (const char* name : servers) events.push_back({QueuedEvent::Text, NS_PLAT::utf8ToUtf16(eventXml(name, "1"))});
    // The fallback 1 applies when no status was saved, as when the device was added while WinPak
    // was offline.
    if (comm) comm->status = c.savedCommStatus.value_or(1);
    c.savedCommStatus.reset();
    c.restarted = false;
    return false;
}

// --- State used by the server objects -------------------------------------------
namespace state {

CallPlan planCall(Method m)
{
    ensureScenario();
    Simulation& s = simulation();
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.calls[static_cast<int>(m)];
    CallPlan p;
    auto& methods = s.script.config.methods;
    auto it = methods.find(m);
    if (it == methods.end()) return p;
    p.result = it->second.result;
    p.outValue = it->second.outValue;
    p.delayMs = it->second.delayMs;
    // A count of 2 serves two calls and is then erased, so the third gets an empty plan; a count
    // of 0 never runs out. The values are copied first because erasing invalidates the iterator.
    if (it->second.times > 0 && --it->second.times == 0) methods.erase(it);
    return p;
}

// Counts without taking a plan, so a script's remaining times stay untouched.
void countCall(Method m)
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    ++simulation().calls[static_cast<int>(m)];
}

bool acceptLogin(const std::string& user, const std::string& password)
{
    ensureScenario();
    std::lock_guard<std::mutex> lock(simulation().mu);
    const auto& users = simulation().script.config.users;
    // With no users configured, any login is accepted; otherwise both texts must match exactly.
    if (users.empty()) return true;
    for (const auto& [u, p] : users)
        if (u == user && p == password) return true;
    return false;
}

// Returns a copy, so the caller can walk it without holding the mutex.
std::vector<Device> devices()
{
    ensureScenario();
    std::lock_guard<std::mutex> lock(simulation().mu);
    return simulation().script.config.devices;
}

ListAnswer listAnswer()
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    return simulation().script.config.list;
}

bool deviceStatus(uint32_t id, uint32_t* status, HRESULT* hr)
{
    ensureScenario();
    std::lock_guard<std::mutex> lock(simulation().mu);
    const Device* d = simulation().script.config.findDevice(id);
    // An unknown id leaves both outputs unwritten.
    if (d == nullptr) return false;
    *status = d->status;
    *hr = d->statusResult;
    return true;
}

std::vector<QueuedEvent> takeEvents()
{
    ensureScenario();
    std::lock_guard<std::mutex> lock(simulation().mu);
    auto& events = simulation().script.events;
    // The queue is emptied under the lock but handed out by value, so the caller can deliver
    // without the mutex; events queued meanwhile wait for the next take.
    std::vector<QueuedEvent> out(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    events.clear();
    return out;
}

void serverCreated()
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    ++simulation().liveServers;
}
void serverDestroyed()
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    --simulation().liveServers;
}
void sinkTaken()
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    ++simulation().heldSinks;
}
void sinkReleased()
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    --simulation().heldSinks;
}

void journal(const std::string& text)
{
    simulation().journal.append(text);
}

std::string quote(const char16_t* text)
{
    if (text == nullptr) return "null";
    std::string u = NS_PLAT::utf16zToUtf8(text);
    std::string out = "\"";
    // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control range, so they
    // pass unchanged. A line feed becomes \x0a and a quote gets a backslash.
    for (unsigned char c : u) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hr(HRESULT h)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(h));
    return buf;
}

void startControlSocket()
{
    static std::once_flag once;
    // The flag is used up even when no path is set, so setting the variable later has no effect.
    std::call_once(once, [] {
        const char* path = std::getenv(kControlEnv);
        if (path == nullptr || *path == 0) return;
        ControlSocket::start(path, [](std::string_view line) {
            std::string reply;
            Controller::instance().command(line, &reply);
            return reply;
        });
    });
}

} // namespace state
} // namespace NS_WPSIM
