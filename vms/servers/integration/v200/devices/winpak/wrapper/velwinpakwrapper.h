#pragma once
// The class that libLatchkit.so exports to the service. The service allocates
// each object with the size this declaration gives and runs the library's
// constructor and destructor on it, so this header is the one the library is
// built from. Strings and vectors cross the boundary: both sides use the same
// standard library and heap.

#include "plat_com_export.h"

#include <cstdint>
#include <string>
#include <vector>

#if defined(LATCHKIT_BUILD)
#define LATCHKIT_API PLAT_DLL_EXPORT
#else
#define LATCHKIT_API PLAT_DLL_IMPORT
#endif

// Talks to WinPak's server: login, device list, device commands and event
// texts. The login itself (server object, event sink, connected flag) belongs
// to the library, not to the object; one wrapper exists at a time, and every
// call of one login comes from the thread that called wStart.
class LATCHKIT_API VelWinPakWrapper {
public:
    struct Device_Data {
        std::string name;    // UTF-8; empty when WinPak gives none
        uint32_t id = 0;     // WinPak's device number, the argument of every command
        uint32_t type = 0;   // WinPak's device type number
        uint32_t status = 0; // WinPak's device state; 0 when it could not be read
    };

    VelWinPakWrapper();
    // Ends the login (see wStop).
    ~VelWinPakWrapper();
    VelWinPakWrapper(const VelWinPakWrapper&) = delete;
    VelWinPakWrapper& operator=(const VelWinPakWrapper&) = delete;

    // Logs in to WinPak; true only when WinPak reports the login connected.
    bool wStart(std::string userName, std::string password);
    // Ends the login; true when there was none or it ended cleanly.
    bool wStop();
    // Reads the devices anew; the reference stays valid until the next call
    // or the object's destruction.
    std::vector<Device_Data>& wGetDeviceList();
    // Lets WinPak deliver its pending events to the sink; call it right
    // before wGetLog.
    void wUpdateLog();
    // Takes every queued event text, newest first.
    std::vector<std::string> wGetLog();

    // Device commands: true exactly when WinPak answers S_OK.
    bool wLock(unsigned int id);
    bool wUnlock(unsigned int id);
    bool wPulse(unsigned int id);
    bool wPulseForSeconds(unsigned int id, unsigned int seconds);
    bool wShunt(unsigned int id);
    bool wUnshunt(unsigned int id);
    bool wEnergize(unsigned int id);
    bool wDeEnergize(unsigned int id);

    std::vector<Device_Data> deviceList;
};
