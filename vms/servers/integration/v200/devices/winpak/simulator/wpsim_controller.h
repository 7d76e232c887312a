#pragma once
// The in-process controller of the WinPak simulator (libwpsim.so): what a
// test in the same process uses to script the simulated WinPak and to see
// what it was asked. The control socket and the scenario file drive the same
// controller with the same command lines (README.md).
//
// All members are safe to call from any thread. Events and server errors
// queued here reach the sink only during a later call on a server object,
// on the thread that created that object.

#include "plat_com_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The controller is the module's interface to the tests of its process (the
// build defines it where the system marks exports otherwise).
#if !defined(WPSIM_API)
#define WPSIM_API __attribute__((visibility("default")))
#endif

namespace NS_WPSIM {

// The server methods, as the journal names them.
enum class Method {
    GetTypeInfoCount,     // position 3
    InitServer,           // 7
    CloseServer,          // 8
    Lock,                 // 23
    Unlock,               // 24
    Shunt,                // 25
    Unshunt,              // 26
    Pulse,                // 27
    Energize,             // 28
    DeEnergize,           // 29
    PulseForSeconds,      // 30
    GetStatus,            // 35
    ListConnectedDevices, // 36
};
WPSIM_API const char* methodName(Method m);
WPSIM_API std::optional<Method> methodFromName(std::string_view name); // any case

struct Device {
    std::u16string name;   // UTF-16 as WinPak hands it out (lone surrogates allowed)
    bool nullName = false; // hand out a null BSTR as the name
    uint32_t id = 0;
    uint32_t type = 0;
    uint32_t status = 0;
    HRESULT statusResult = S_OK; // what GetStatus answers for this device
};

// A scripted answer of one method. Unset parts keep the simulator's own
// behaviour.
struct MethodScript {
    std::optional<HRESULT> result;
    // InitServer: the connected flag; CloseServer: the success flag (both
    // VARIANT_BOOL values); GetStatus: the status; GetTypeInfoCount: the count.
    std::optional<int32_t> outValue;
    uint32_t delayMs = 0;
    int times = -1; // number of calls it applies to; -1 until cleared
};

// How ListConnectedDevices answers (hostile forms for the bridge's tests).
enum class ListAnswer {
    Normal,          // VT_ARRAY|VT_RECORD of 16-byte records {BSTR name; u32 id; u32 type}
    EmptyArray,      // the same with no element
    NoArray,         // S_OK with a VARIANT of VT_I4 (42): no array in it
    WrongRecordSize, // records of 24 bytes (the same fields and 8 bytes of padding)
    NullNames,       // every name a null BSTR
};

class WPSIM_API Controller {
public:
    // The controller of the simulator in this process.
    static Controller& instance();

    // Back to the start: no users (any user/password pair is accepted while
    // no user is scripted), no devices, no events, no scripts, list Normal,
    // not restarted; then the scenario file named by WPSIM_SCENARIO, if any.
    void reset();
    // Nothing at all (no scenario file).
    void clear();

    // Applies scenario/command lines (README.md). A bad line changes nothing
    // of the whole text and is reported in `error` ("line N: ...").
    bool applyScenario(std::string_view text, std::string* error = nullptr);
    bool loadScenarioFile(const std::string& path, std::string* error = nullptr);
    // One control command; `reply` gets "ok ..." or "error: ...".
    bool command(std::string_view line, std::string* reply = nullptr);

    void addUser(const std::string& user, const std::string& password);
    void clearUsers();

    void addDevice(const Device& d); // replaces a device of the same id
    bool removeDevice(uint32_t id);
    bool setDeviceStatus(uint32_t id, uint32_t status);
    bool setDeviceStatusResult(uint32_t id, HRESULT hr);
    std::vector<Device> devices() const;

    void queueEvent(std::u16string text);
    void queueEventUtf8(std::string_view text);
    void queueNullEvent();   // an event whose text is a null BSTR
    void queueServerError(); // a server-error event
    size_t pendingEvents() const;

    void scriptMethod(Method m, const MethodScript& s);
    void clearMethod(Method m);
    void setListAnswer(ListAnswer a);

    // WinPak restarting: the first call queues the three lines that report the
    // Communication, GuardTour and Schedule servers offline (801) and sets the
    // "Communication Server" device to 801; the next call reports them back
    // online and restores that device. Answers true when it went offline.
    bool restart();

    // --- What happened --------------------------------------------------------
    // The most recent journal lines of this process (10000 at most; every line
    // is also appended to the file WPSIM_JOURNAL names, if any).
    std::vector<std::string> journal() const;
    void setJournalPath(const std::string& path); // "" for none
    std::string journalPath() const;
    // Server objects that exist now.
    int liveServers() const;
    // References the simulator holds on sinks now (0 or 1 per server).
    int heldSinks() const;
    // Calls received per method (the wrong-thread ones included).
    uint64_t calls(Method m) const;
    // The address of the control socket once it listens ("" before, and
    // when there is none): its path, on Windows its loopback port.
    std::string controlAddress() const;

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

private:
    Controller();
    ~Controller();
};

// The simulator's identifiers.
inline constexpr const char* kProgId = "accw.MTSCBServer";
inline constexpr const char* kClsidText = "{6A0C5E3B-2F4D-4B8E-9C71-3D5A8E2F1B47}";
inline constexpr CLSID kClsid = NS_PLAT::guidLiteral("{6A0C5E3B-2F4D-4B8E-9C71-3D5A8E2F1B47}");

// Environment variables.
inline constexpr const char* kScenarioEnv = "WPSIM_SCENARIO";
inline constexpr const char* kJournalEnv = "WPSIM_JOURNAL";
inline constexpr const char* kControlEnv = "WPSIM_CONTROL";

} // namespace NS_WPSIM
