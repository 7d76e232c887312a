#pragma once
// The systemd backend of the service-manager calls (plat_servicemanager.h),
// for the layer's own files. Its parts:
//   plat_systemdmanager.cpp     the backend object, its handles and errors
//   plat_systemdunitfile.cpp    unit files in the unit folder: the text,
//                               install, open, remove, the manager's reload
//   plat_systemdnotify.cpp      notification datagrams
//   plat_systemddispatcher.cpp  the control dispatcher and the control handler
//   plat_systemdstatus.cpp      status reports

#include <string>

#include "plat_servicemanager.h"

namespace NS_PLAT {
namespace systemd {
namespace detail {

// The error code of an errno value.
DWORD fromErrno(int err);
// Sets the last error; false.
bool fail(DWORD code);
// A warning text of the layer with one text in it.
std::string diagText(const char* format, const std::string& a);

// The backend's handles: the manager (its unit folder), a service (its unit)
// and the one status handle of the dispatcher.
struct Handle : ServiceHandleRec {
    enum Kind { Manager, Service, Status } kind;
    std::string unitDir;
    std::string name;
    Handle(Kind k, std::string dir, std::string n) : kind(k), unitDir(std::move(dir)), name(std::move(n)) {}
};

// handle as a handle of that kind; nullptr when it is none.
Handle* asHandle(ServiceHandleRec* h, Handle::Kind kind);

// The messages of the dispatching thread.
enum : char {
    MsgStop = 'S',
    MsgInterrogate = 'I',
    MsgRegistered = 'R',
    MsgStopped = 'X',
    MsgThreadEnded = 'E',
};

// Hands a message to the dispatching thread; safe in a signal handler.
void post(char msg);
// The status handle that the dispatcher gives out (nullptr before the first
// dispatch).
Handle* statusHandle();

class SystemdManager : public ServiceManager {
public:
    SC_HANDLE openManager(DWORD desiredAccess) override;
    SC_HANDLE createService(SC_HANDLE manager, const std::string& name, const std::string& displayName,
                            DWORD serviceType, DWORD startType, DWORD errorControl, const std::string& commandLine,
                            const char* account) override;
    SC_HANDLE openService(SC_HANDLE manager, const std::string& name) override;
    bool deleteService(SC_HANDLE service) override;
    bool closeHandle(SC_HANDLE handle) override;
    bool startDispatcher(const std::string& name, LPSERVICE_MAIN_FUNCTIONA serviceMain) override;
    SERVICE_STATUS_HANDLE registerHandler(const std::string& name, LPHANDLER_FUNCTION handler) override;
    bool setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override;

private:
    static void drainPipe();
};

} // namespace detail
} // namespace systemd
} // namespace NS_PLAT
