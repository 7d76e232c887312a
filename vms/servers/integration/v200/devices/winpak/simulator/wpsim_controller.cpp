// The in-process controller: a thin facade over the simulation's state,
// its scenario language and its journal.

#include "wpsim_controller.h"

#include "wpsim_controlsocket.h"
#include "wpsim_scenario.h"
#include "wpsim_simulation.h"

#include "plat_com_text.h"

#include <cctype>

namespace NS_WPSIM {

namespace {

// Indexed by the numeric value of Method, so the order must match the enum: GetStatus is 11 and
// its name is the twelfth entry. The assertion below catches a missing or extra name, but not two
// that are swapped.
const char* const kMethodNames[] = {
    "GetTypeInfoCount",
    "InitServer",
    "CloseServer",
    "Lock",
    "Unlock",
    "Shunt",
    "Unshunt",
    "Pulse",
    "Energize",
    "DeEnergize",
    "PulseForSeconds",
    "GetStatus",
    "ListConnectedDevices",
};
static_assert(sizeof(kMethodNames) / sizeof(kMethodNames[0]) == kMethodCount);

// Runs `fn` on the state under its lock, after the scenario file is loaded.
template <class Fn>
auto withState(Fn&& fn)
{
    ensureScenario();
    Simulation& s = simulation();
    // The mutex is not recursive: `fn` must not call reset(), withState() or another member that
    // takes this lock, or the thread blocks on itself.
    std::lock_guard<std::mutex> lock(s.mu);
    return fn(s.script);
}

} // namespace

// --- Names ----------------------------------------------------------------------
const char* methodName(Method m)
{
    // A value cast from outside the enum's range gives "?" instead of an index past the table.
    int i = static_cast<int>(m);
    return i >= 0 && i < kMethodCount ? kMethodNames[i] : "?";
}

std::optional<Method> methodFromName(std::string_view name)
{
    // Compares lengths first, then letters with case folded, so "getstatus" finds entry 11. The
    // casts to unsigned char are needed because std::tolower is undefined for negative char
    // values.
    for (int i = 0; i < kMethodCount; ++i) {
        std::string_view n = kMethodNames[i];
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < n.size() && same; ++k)
            same = std::tolower(static_cast<unsigned char>(n[k])) == std::tolower(static_cast<unsigned char>(name[k]));
        if (same) return static_cast<Method>(i);
    }
    // Also accept "Close" for the logout.
    if (name == "Close" || name == "close") return Method::CloseServer;
    return std::nullopt;
}

// --- Controller -------------------------------------------------------------------
Controller::Controller() = default;
Controller::~Controller() = default;

Controller& Controller::instance()
{
    static Controller* c = new Controller(); // used by the socket thread until the process ends
    return *c;
}

void Controller::reset()
{
    // The new script is built before the lock is taken, so other threads wait only for the move.
    // Call counters, live servers and the journal lie outside the script and keep their values.
    Script s = scenarioScript();
    std::lock_guard<std::mutex> lock(simulation().mu);
    simulation().script = std::move(s);
}

void Controller::clear()
{
    Script empty;
    skipScenario();
    // Locks directly because withState() would call ensureScenario() first.
    std::lock_guard<std::mutex> lock(simulation().mu);
    simulation().script = std::move(empty);
}

bool Controller::applyScenario(std::string_view text, std::string* error)
{
    return withState([&](Script& s) {
        bool resetRequested = false;
        return applyText(s, text, error, &resetRequested);
    });
}

bool Controller::loadScenarioFile(const std::string& path, std::string* error)
{
    std::string text;
    // A file that cannot be read returns here, before any state is touched.
    if (!readTextFile(path, &text, error)) return false;
    return applyScenario(text, error);
}

bool Controller::command(std::string_view line, std::string* reply)
{
    std::string text = trim(line);
    std::string answer, error;
    bool resetRequested = false;
    bool ok = withState([&](Script& s) { return applyLine(s, text, &answer, &error, &resetRequested); });
    // Deferred until withState() has released the lock, since reset() takes the same mutex.
    // applyLine() can therefore only request the reset.
    if (ok && resetRequested) reset();
    if (reply) *reply = ok ? (answer.empty() ? "ok" : "ok " + answer) : "error: " + error;
    // A user line carries a password: never journal it.
    std::string shown = text;
    std::string_view r;
    // Only the first word after "user" is kept: "user bob secret" is journaled as "user bob ***".
    if (firstWord(text, &r) == "user") {
        auto w = words(r);
        shown = "user " + (w.empty() ? std::string() : w[0]) + " ***";
    }
    // Refused commands are journaled too, marked "error", but the error text goes only to `reply`.
    state::journal("Control " + state::quote(NS_PLAT::utf8ToUtf16(shown).c_str()) + " -> " + (ok ? "ok" : "error"));
    return ok;
}

void Controller::addUser(const std::string& user, const std::string& password)
{
    // Appends without looking for the name, so adding a user twice keeps both pairs.
    withState([&](Script& s) { s.config.users.emplace_back(user, password); });
}

void Controller::clearUsers()
{
    withState([](Script& s) { s.config.users.clear(); });
}

void Controller::addDevice(const Device& d)
{
    withState([&](Script& s) { s.config.putDevice(d); });
}

bool Controller::removeDevice(uint32_t id)
{
    // True when at least one device had the id; an unknown id changes nothing and gives false.
    return withState(
        [&](Script& s) { return std::erase_if(s.config.devices, [&](const Device& d) { return d.id == id; }) > 0; });
}

bool Controller::setDeviceStatus(uint32_t id, uint32_t status)
{
    return withState([&](Script& s) {
        // The pointer leads into the shared configuration, so it is used only inside the lambda,
        // while the lock is held.
        Device* d = s.config.findDevice(id);
        if (d) d->status = status;
        return d != nullptr;
    });
}

bool Controller::setDeviceStatusResult(uint32_t id, HRESULT h)
{
    return withState([&](Script& s) {
        Device* d = s.config.findDevice(id);
        if (d) d->statusResult = h;
        return d != nullptr;
    });
}

std::vector<Device> Controller::devices() const
{
    return state::devices();
}

void Controller::queueEvent(std::u16string text)
{
    withState([&](Script& s) { s.events.push_back({QueuedEvent::Text, std::move(text)}); });
}

void Controller::queueEventUtf8(std::string_view text)
{
    queueEvent(NS_PLAT::utf8ToUtf16(text));
}

void Controller::queueNullEvent()
{
    // The kind marks the null, not the empty text: queueEvent(u"") queues a Text event with an
    // empty string instead.
    withState([](Script& s) { s.events.push_back({QueuedEvent::NullText, {}}); });
}

void Controller::queueServerError()
{
    withState([](Script& s) { s.events.push_back({QueuedEvent::ServerError, {}}); });
}

size_t Controller::pendingEvents() const
{
    return withState([](Script& s) { return s.events.size(); });
}

void Controller::scriptMethod(Method m, const MethodScript& ms)
{
    // Replaces the method's whole script without merging: passing only a delay also drops a result
    // set earlier, and `times` starts anew.
    withState([&](Script& s) { s.config.methods[m] = ms; });
}

void Controller::clearMethod(Method m)
{
    withState([&](Script& s) { s.config.methods.erase(m); });
}

void Controller::setListAnswer(ListAnswer a)
{
    withState([&](Script& s) { s.config.list = a; });
}

bool Controller::restart()
{
    // Devices and event queue are handed over under one lock, so no other thread sees the restart
    // half done.
    return withState([](Script& s) { return playRestart(s.config, s.events); });
}

std::vector<std::string> Controller::journal() const
{
    // The journal has a mutex of its own, so the state lock is not needed here.
    return simulation().journal.lines();
}

void Controller::setJournalPath(const std::string& path)
{
    simulation().journal.setPath(path);
}

std::string Controller::journalPath() const
{
    return simulation().journal.path();
}

int Controller::liveServers() const
{
    // Taken directly rather than through withState(), so that reading the count does not load the
    // scenario.
    std::lock_guard<std::mutex> lock(simulation().mu);
    return simulation().liveServers;
}

int Controller::heldSinks() const
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    return simulation().heldSinks;
}

uint64_t Controller::calls(Method m) const
{
    std::lock_guard<std::mutex> lock(simulation().mu);
    int i = static_cast<int>(m);
    // An out-of-range method counts as 0 calls.
    return i >= 0 && i < kMethodCount ? simulation().calls[i] : 0;
}

std::string Controller::controlAddress() const
{
    return ControlSocket::address();
}

} // namespace NS_WPSIM
