// The service-manager calls over systemd: the backend object, its handles and
// the errors its parts share. The parts are listed in plat_systemdmanager.h.

#include "plat_systemdmanager.h"

#include <cerrno>
#include <cstdio>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace systemd {

namespace detail {

DWORD fromErrno(int err)
{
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
    char buf[1024];
    std::snprintf(buf, sizeof(buf), format, a.c_str());
    return buf;
}

Handle* asHandle(ServiceHandleRec* h, Handle::Kind kind)
{
    Handle* handle = dynamic_cast<Handle*>(h);
    return handle != nullptr && handle->kind == kind ? handle : nullptr;
}

bool SystemdManager::closeHandle(SC_HANDLE handle)
{
    Handle* h = dynamic_cast<Handle*>(handle);
    if (h == nullptr || h->kind == Handle::Status) return fail(ERROR_INVALID_HANDLE);
    delete h;
    return true;
}

} // namespace detail

ServiceManager& manager()
{
    static ServiceManager* s_systemd = new detail::SystemdManager();
    return *s_systemd;
}

} // namespace systemd
} // namespace NS_PLAT
