// The service-manager calls over systemd: status reports, each a
// notification datagram when the manager gave a socket.

#include "plat_systemdmanager.h"

#include <cstdlib>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace systemd {

std::string notifyText(const SERVICE_STATUS& status)
{
    std::string text;
    switch (status.dwCurrentState) {
    case SERVICE_RUNNING: text = "READY=1\n"; break;
    case SERVICE_STOP_PENDING: text = "STOPPING=1\n"; break;
    default: break;
    }
    const char* name = serviceStateName(status.dwCurrentState);
    text += "STATUS=";
    text += *name ? std::string(name) : std::to_string(status.dwCurrentState);
    if (status.dwCurrentState == SERVICE_STOPPED && status.dwServiceSpecificExitCode != 0)
        text += "\nEXIT_STATUS=" + std::to_string(static_cast<int32_t>(status.dwServiceSpecificExitCode));
    return text;
}

namespace detail {

bool SystemdManager::setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status)
{
    if (handle == nullptr || handle != statusHandle()) return fail(ERROR_INVALID_HANDLE);
    const char* notify = std::getenv("NOTIFY_SOCKET");
    const int rc = notify != nullptr && *notify != '\0' ? sendNotify(notify, notifyText(status)) : 0;
    // STOPPED ends the dispatcher whether or not the report got through.
    if (status.dwCurrentState == SERVICE_STOPPED) post(MsgStopped);
    return rc == 0 || fail(fromErrno(rc));
}

} // namespace detail

} // namespace systemd
} // namespace NS_PLAT
