#pragma once
// Service manager. The layer offers the Windows service control manager calls
// that the service runner is written against (open the manager, create, open
// and delete a service, the control dispatcher, the control handler, status
// reports, the last error and its text).
//
// On Windows the types, constants and error codes are the system's own and
// the default backend calls the service control manager itself.
//
// On Linux the layer keeps their shape and carries them out over systemd:
//  - a service is the unit file "<name>.service" in the unit folder
//    (/etc/systemd/system, or the folder named by PORTWELL_UNIT_DIR), enabled
//    through a link in its "multi-user.target.wants" folder;
//  - the dispatcher works only in a process that the service manager started
//    (NOTIFY_SOCKET or INVOCATION_ID in the environment). It runs the service
//    main on a thread of its own; the calling thread turns SIGTERM into STOP
//    and SIGHUP into INTERROGATE and runs the control handler;
//  - status reports are notification datagrams on NOTIFY_SOCKET.
//
// The calls go to a process-wide backend: the system's (the service control
// manager, or systemd) unless a test installed another (setServiceManager),
// such as the in-memory fake. Call them qualified (NS_PLAT::OpenSCManagerA):
// on Windows the system's functions of the same names are visible too.

#include <cstdint>
#include <string>

#if defined(_WIN32)
// Winsock 2 before the rest of the system's header, as the socket layer has it.
#include <winsock2.h>
#include <windows.h>
#endif

namespace NS_PLAT {

#if defined(_WIN32)

using ::DWORD;
using ::LPHANDLER_FUNCTION;
using ::LPSERVICE_MAIN_FUNCTIONA;
using ::SC_HANDLE;
using ::SERVICE_STATUS;
using ::SERVICE_STATUS_HANDLE;
using ::SERVICE_TABLE_ENTRYA;

// The calling thread's last error: the system's.
using ::GetLastError;
using ::SetLastError;

#else

using DWORD = uint32_t;

// The handles of the calls. Each backend derives its own records.
struct ServiceHandleRec {
    virtual ~ServiceHandleRec() = default;
};
using SC_HANDLE = ServiceHandleRec*;
using SERVICE_STATUS_HANDLE = ServiceHandleRec*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

// Access rights (accepted and otherwise ignored: the file system decides).
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service type, start type and error control.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Control codes.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Error codes of the service calls. A failure of the operating system that
// has no code of its own is reported as ERROR_SYSTEM_BASE | errno.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SYSTEM_BASE = 0x20000000;

// The calling thread's last error of these calls, and setting it.
DWORD GetLastError();
void SetLastError(DWORD code);

#endif

// The message text of an error code ("" for ERROR_SUCCESS).
std::string serviceErrorText(DWORD code);
// The text of a state ("RUNNING"); "" when unknown.
const char* serviceStateName(DWORD state);

// The calls. On failure they return null or false and set the last error.
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD desiredAccess);
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char* password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess);
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);
// Blocks until the service (the first entry of the table, which ends with an
// entry of nulls) has stopped.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName, LPHANDLER_FUNCTION handler);
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// A backend of the calls above. Each member behaves like the call of the same
// name and sets the last error on failure.
class ServiceManager {
public:
    virtual ~ServiceManager();
    virtual SC_HANDLE openManager(DWORD desiredAccess) = 0;
    // account is null for the default account.
    virtual SC_HANDLE createService(SC_HANDLE manager, const std::string& name, const std::string& displayName,
                                    DWORD serviceType, DWORD startType, DWORD errorControl,
                                    const std::string& commandLine, const char* account) = 0;
    virtual SC_HANDLE openService(SC_HANDLE manager, const std::string& name) = 0;
    virtual bool deleteService(SC_HANDLE service) = 0;
    virtual bool closeHandle(SC_HANDLE handle) = 0;
    virtual bool startDispatcher(const std::string& name, LPSERVICE_MAIN_FUNCTIONA serviceMain) = 0;
    virtual SERVICE_STATUS_HANDLE registerHandler(const std::string& name, LPHANDLER_FUNCTION handler) = 0;
    virtual bool setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) = 0;
};

// Installs a backend for the process (null restores the system's backend) and
// returns the one installed before. The caller keeps ownership.
ServiceManager* setServiceManager(ServiceManager* manager);
ServiceManager& serviceManager();

namespace detail {
// The system's backend: the service control manager's, or systemd's.
ServiceManager& systemServiceManager();
} // namespace detail

#if !defined(_WIN32)
// The systemd backend (the default on Linux) and its pieces, for its tests.
namespace systemd {

ServiceManager& manager();

inline constexpr const char* DefaultUnitDir = "/etc/systemd/system";
inline constexpr const char* WantsDirName = "multi-user.target.wants";

// PORTWELL_UNIT_DIR when set and not empty, else /etc/systemd/system.
std::string unitDir();
// The text of the unit file. commandLine is the executable's path in double
// quotes, as the service runner passes it; account may be empty. The service
// works in the installation folder, the parent of the executable's folder.
// Percent signs are doubled. Returns false (with the reason in error) for
// texts a unit file cannot hold (control characters, line ends, a folder that
// ends in a blank) and for an executable path that is not absolute or holds a
// quote or a backslash, which the service manager refuses to run.
bool unitFileText(const std::string& displayName, const std::string& commandLine, const std::string& account,
                  std::string& out, std::string& error);
// The datagram that reports a status ("READY=1\nSTATUS=RUNNING").
std::string notifyText(const SERVICE_STATUS& status);
// True when a change of unitFolder needs a reload of the manager: it is the
// system's unit folder and systemd runs (runFolder exists).
bool reloadWanted(const std::string& unitFolder, const std::string& runFolder = "/run/systemd/system");
// Runs "systemctl daemon-reload" (found on PATH). A failure is reported as a
// warning line of the layer and gives false; it never fails an install.
bool daemonReload();
// Sends a datagram to a notification socket address (a path, or an abstract
// name starting with '@'). Returns 0 or an errno value.
int sendNotify(const std::string& socketAddress, const std::string& text);

} // namespace systemd
#endif

} // namespace NS_PLAT
