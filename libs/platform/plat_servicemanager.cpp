// The service-manager calls, through the process's backend (the system's
// unless a test installed another), and the names of the states.
#include "plat_servicemanager.h"

#include <atomic>
#include <string>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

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
// Null stands for the systemd backend, so the null that setServiceManager returns for the default
// can be passed back to restore it.
std::atomic<ServiceManager*> s_manager{nullptr};
} // namespace

ServiceManager* setServiceManager(ServiceManager* manager)
{
    return s_manager.exchange(manager);
}

ServiceManager& serviceManager()
{
    ServiceManager* m = s_manager.load();
    return m != nullptr ? *m : detail::systemServiceManager();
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
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return serviceManager().createService(manager, serviceName, displayName ? displayName : serviceName, serviceType,
                                          startType, errorControl, binaryPathName, serviceStartName);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD)
{
    if (serviceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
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
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return serviceManager().startDispatcher(table[0].lpServiceName, table[0].lpServiceProc);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName, LPHANDLER_FUNCTION handler)
{
    if (serviceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return serviceManager().registerHandler(serviceName, handler);
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status)
{
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return serviceManager().setStatus(handle, *status);
}

} // namespace NS_PLAT
