/*
 * Wraps the Windows service calls in two owning handle types and builds small queries and waits on
 * top of them. A Manager is opened first and passed to the constructor of ServiceRef, which uses
 * it only to open the service; the other helpers then work through that handle. Failures do not
 * throw or fail a test: they show as a null handle, a zero state, false or an unread Config, so
 * the caller has to check. Both waits poll every 20 ms and give up after 60 seconds.
 */
#pragma once
// Test helper (Windows): the system's service control manager as a test sees
// it, to check what a program's service calls did: the manager, a service by
// name, its state and configuration, and a service left by an earlier run.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core_readfile.h"

namespace plattest {

// The system's service control manager, for what the runner's calls did.
class Manager {
public:
    Manager() : d_manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    ~Manager()
    {
        if (d_manager) ::CloseServiceHandle(d_manager);
    }
    // A copy would close the same handle a second time.
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    SC_HANDLE get() const { return d_manager; }

private:
    SC_HANDLE d_manager;
};

class ServiceRef {
public:
    ServiceRef(const Manager& manager, const char* name)
        : d_service(::OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS))
    {
        // Read directly after the open, before another system call can replace it.
        d_error = d_service ? 0 : ::GetLastError();
    }
    ~ServiceRef()
    {
        if (d_service) ::CloseServiceHandle(d_service);
    }
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;
    SC_HANDLE get() const { return d_service; }
    DWORD openError() const { return d_error; }

    DWORD state() const
    {
        SERVICE_STATUS status{};
        // Real states start at 1, so 0 stands for a failed query.
        return ::QueryServiceStatus(d_service, &status) ? status.dwCurrentState : 0;
    }
    bool waitFor(DWORD state) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A failed query counts as not there yet, so a null handle runs into the deadline.
        while (this->state() != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    SC_HANDLE d_service;
    DWORD d_error = 0;
};

struct Config {
    // Tells a failed query from a configuration whose values are zero or empty.
    bool read = false;
    DWORD serviceType = 0;
    DWORD startType = 0;
    DWORD errorControl = 0;
    std::string binaryPath;
    std::string account;
    std::string displayName;
};

inline Config configOf(const ServiceRef& service)
{
    Config c;
    DWORD needed = 0;
    ::QueryServiceConfigA(service.get(), nullptr, 0, &needed);
    // The call without a buffer fails by design and reports the size; a size still 0 means another
    // failure, such as a bad handle.
    if (needed == 0) return c;
    std::vector<char> buffer(needed);
    // The string pointers lead into this same buffer, so the texts are copied out before it goes.
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!::QueryServiceConfigA(service.get(), q, needed, &needed)) return c;
    c.read = true;
    c.serviceType = q->dwServiceType;
    c.startType = q->dwStartType;
    c.errorControl = q->dwErrorControl;
    c.binaryPath = q->lpBinaryPathName ? q->lpBinaryPathName : "";
    c.account = q->lpServiceStartName ? q->lpServiceStartName : "";
    c.displayName = q->lpDisplayName ? q->lpDisplayName : "";
    return c;
}

// A service of that name left by an earlier run is stopped and deleted.
inline void removeLeftOver(const char* name)
{
    Manager manager;
    ServiceRef service(manager, name);
    if (service.get() == nullptr) return;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    // Windows only marks a running service for deletion, so the stop comes first.
    service.waitFor(SERVICE_STOPPED);
    ::DeleteService(service.get());
}

inline bool waitForText(const std::string& path, const std::string& piece)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (coretest::readFile(path).find(piece) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string systemFolder()
{
    char folder[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryA(folder, MAX_PATH);
    // For a buffer that is too small the call returns the needed size, so a count of MAX_PATH or
    // more is no valid text.
    return n > 0 && n < MAX_PATH ? std::string(folder, n) : std::string("C:\\windows\\system32");
}

} // namespace plattest
