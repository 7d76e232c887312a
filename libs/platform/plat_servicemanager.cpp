#include "plat_servicemanager.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;

bool fail(DWORD code)
{
    t_lastError = code;
    return false;
}
} // namespace

DWORD GetLastError()
{
    return t_lastError;
}
void SetLastError(DWORD code)
{
    t_lastError = code;
}

std::string serviceErrorText(DWORD code)
{
    switch (code) {
    case ERROR_SUCCESS: return "";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_INVALID_SERVICE_ACCOUNT:
        return "The account name is invalid or does not exist, or the password is invalid for the account name "
               "specified.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
        return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    default: break;
    }
    if ((code & ERROR_SYSTEM_BASE) != 0) {
        const int err = static_cast<int>(code & ~ERROR_SYSTEM_BASE);
        return std::strerror(err);
    }
    return "Unknown error " + std::to_string(code) + ".";
}

const char* serviceStateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "";
    }
}

ServiceManager::~ServiceManager() = default;

// ---------------------------------------------------------------------------
// The calls, through the current backend.

namespace {
std::atomic<ServiceManager*> s_manager{nullptr};
} // namespace

ServiceManager* setServiceManager(ServiceManager* manager)
{
    return s_manager.exchange(manager);
}

ServiceManager& serviceManager()
{
    ServiceManager* m = s_manager.load();
    return m != nullptr ? *m : systemd::manager();
}

SC_HANDLE OpenSCManagerA(const char*, const char*, DWORD desiredAccess)
{
    return serviceManager().openManager(desiredAccess);
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD, DWORD serviceType,
                         DWORD startType, DWORD errorControl, const char* binaryPathName, const char*, DWORD*,
                         const char*, const char* serviceStartName, const char*)
{
    if (serviceName == nullptr || binaryPathName == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return serviceManager().createService(manager, serviceName, displayName ? displayName : serviceName, serviceType,
                                          startType, errorControl, binaryPathName, serviceStartName);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD)
{
    if (serviceName == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return serviceManager().openService(manager, serviceName);
}

bool DeleteService(SC_HANDLE service)
{
    return serviceManager().deleteService(service);
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    return serviceManager().closeHandle(handle);
}

bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table)
{
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return serviceManager().startDispatcher(table[0].lpServiceName, table[0].lpServiceProc);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName, LPHANDLER_FUNCTION handler)
{
    if (serviceName == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return serviceManager().registerHandler(serviceName, handler);
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status)
{
    if (status == nullptr) return fail(ERROR_INVALID_PARAMETER);
    return serviceManager().setStatus(handle, *status);
}

} // namespace NS_PLAT
