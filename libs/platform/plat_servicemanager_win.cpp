// The service-manager calls over the Windows service control manager, and the
// system's texts of their error codes.
#include "plat_servicemanager.h"

#include <string>
#include <vector>

#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

std::string serviceErrorText(DWORD code)
{
    if (code == ERROR_SUCCESS) return std::string();
    return errorText(static_cast<int>(code));
}

namespace {

// Each call is the system's own; the handles are the system's handles.
class ControlManager : public ServiceManager {
public:
    SC_HANDLE openManager(DWORD desiredAccess) override { return ::OpenSCManagerA(nullptr, nullptr, desiredAccess); }

    SC_HANDLE createService(SC_HANDLE manager, const std::string& name, const std::string& displayName,
                            DWORD serviceType, DWORD startType, DWORD errorControl, const std::string& commandLine,
                            const char* account) override
    {
        // No load-order group, tag, dependencies or password; a null account
        // is the local system account.
        return ::CreateServiceA(manager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, serviceType, startType,
                                errorControl, commandLine.c_str(), nullptr, nullptr, nullptr, account, nullptr);
    }

    SC_HANDLE openService(SC_HANDLE manager, const std::string& name) override
    {
        return ::OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    }

    bool deleteService(SC_HANDLE service) override { return ::DeleteService(service) != FALSE; }

    bool closeHandle(SC_HANDLE handle) override { return ::CloseServiceHandle(handle) != FALSE; }

    bool startDispatcher(const std::string& name, LPSERVICE_MAIN_FUNCTIONA serviceMain) override
    {
        // The table ends with an entry of nulls; the system wants names it may write to.
        std::vector<char> serviceName(name.begin(), name.end());
        serviceName.push_back('\0');
        SERVICE_TABLE_ENTRYA table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
        return ::StartServiceCtrlDispatcherA(table) != FALSE;
    }

    SERVICE_STATUS_HANDLE registerHandler(const std::string& name, LPHANDLER_FUNCTION handler) override
    {
        return ::RegisterServiceCtrlHandlerA(name.c_str(), handler);
    }

    bool setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override
    {
        SERVICE_STATUS copy = status;
        return ::SetServiceStatus(handle, &copy) != FALSE;
    }
};

} // namespace

namespace detail {
ServiceManager& systemServiceManager()
{
    static ServiceManager* s_manager = new ControlManager();
    return *s_manager;
}
} // namespace detail

} // namespace NS_PLAT
