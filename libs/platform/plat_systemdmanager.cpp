// The service-manager calls over systemd: the backend object, its handles and
// the errors its parts share, and the last error of the calls with the texts
// of their codes. The parts are listed in plat_systemdmanager.h.

#include "plat_systemdmanager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat_startup.h"

// Failing backend calls pass a code to fail(), which stores it in a per-thread slot and returns
// false, so a bool method can return its result directly. The code is a named constant or an errno
// value tagged with ERROR_SYSTEM_BASE: fromErrno() packs it and serviceErrorText() unpacks it.
PLAT_LINK_STARTUP()

namespace NS_PLAT {

namespace {
// One slot per thread: read the code on the thread whose call failed. Success does not reset it.
thread_local DWORD t_lastError = ERROR_SUCCESS;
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
    // ENOENT (2), stored as ERROR_SYSTEM_BASE | 2, is stripped back to 2 for strerror.
    if ((code & ERROR_SYSTEM_BASE) != 0) {
        const int err = static_cast<int>(code & ~ERROR_SYSTEM_BASE);
        return std::strerror(err);
    }
    return "Unknown error " + std::to_string(code) + ".";
}

namespace detail {
ServiceManager& systemServiceManager()
{
    return systemd::manager();
}
} // namespace detail

namespace systemd {

namespace detail {

DWORD fromErrno(int err)
{
    // These three collapse into one code, so the original errno cannot be recovered from it.
    if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
    return ERROR_SYSTEM_BASE | static_cast<DWORD>(err);
}

bool fail(DWORD code)
{
    SetLastError(code);
    return false;
}

std::string diagText(const char* format, const std::string& a)
{
    // Longer results are cut to 1023 characters; format must hold exactly one %s.
    char buf[1024];
    std::snprintf(buf, sizeof(buf), format, a.c_str());
    return buf;
}

Handle* asHandle(ServiceHandleRec* h, Handle::Kind kind)
{
    // A null h gives nullptr here too. The last error is left for the caller to set.
    Handle* handle = dynamic_cast<Handle*>(h);
    return handle != nullptr && handle->kind == kind ? handle : nullptr;
}

bool SystemdManager::closeHandle(SC_HANDLE handle)
{
    Handle* h = dynamic_cast<Handle*>(handle);
    // The dispatcher keeps the status handle for later dispatches, so deleting it here would leave
    // its pointer dangling.
    if (h == nullptr || h->kind == Handle::Status) return fail(ERROR_INVALID_HANDLE);
    delete h;
    return true;
}

} // namespace detail

ServiceManager& manager()
{
    // Never deleted, so calls made during static destruction still find the object.
    static ServiceManager* s_systemd = new detail::SystemdManager();
    return *s_systemd;
}

} // namespace systemd
} // namespace NS_PLAT
