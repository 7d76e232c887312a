#pragma once
// An in-memory service manager for unit tests of the service runner. It keeps
// a store of services, fails chosen calls with chosen error codes, runs the
// dispatcher the way the real one does (the service main on a thread of its
// own, the control handler on the dispatching thread), takes control codes
// from any thread and records every status report.
//
// Constructing one installs it as the process's backend; destroying it puts
// the previous backend back.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat_servicemanager.h"

namespace NS_PLAT {

class FakeServiceManager : public ServiceManager {
public:
    struct Unit {
        std::string name;
        std::string displayName;
        std::string commandLine;
        DWORD serviceType = 0;
        DWORD startType = 0;
        DWORD errorControl = 0;
        bool hasAccount = false;
        std::string account;
    };

    enum class Call { OpenManager, Create, Open, Delete, StartDispatcher, RegisterHandler, SetStatus };

    FakeServiceManager();
    ~FakeServiceManager() override;
    FakeServiceManager(const FakeServiceManager&) = delete;
    FakeServiceManager& operator=(const FakeServiceManager&) = delete;

    // The next call of that kind fails with code (once).
    void failNext(Call call, DWORD code);
    // A process that the manager did not start: the dispatcher fails with
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
    void setStartedByManager(bool started);

    void addUnit(const Unit& unit);
    bool hasUnit(const std::string& name) const;
    Unit unit(const std::string& name) const;
    size_t unitCount() const;
    // Handles handed out and not closed yet (the status handle not counted).
    int openHandles() const;

    // Queues a control code for the dispatcher; it is handed to the handler
    // on the dispatching thread once the handler is registered.
    void sendControl(DWORD control);

    std::vector<SERVICE_STATUS> reports() const;
    std::vector<DWORD> reportedStates() const;
    // Waits until at least count reports have arrived.
    bool waitForReports(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    // Called on the reporting thread for every status report, before it is recorded.
    void onStatus(std::function<void(const SERVICE_STATUS&)> hook);
    // Called on the registering thread once the handler is recorded (so the
    // dispatcher may already run it), before the registration returns.
    void onRegister(std::function<void()> hook);

    // The thread that ran the service main.
    std::thread::id serviceThread() const;
    // Controls whose handler call has returned.
    size_t handledControls() const;

    // ServiceManager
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
    struct Handle;
    bool scripted(Call call); // true when the call is to fail (last error set)
    // The live handle of that value (the status handle not counted), or null.
    Handle* find(SC_HANDLE h) const;
    // The live handle of that value and kind; otherwise null with the last
    // error set.
    Handle* of(SC_HANDLE h, int kind) const;
    // Records a new handle as live and counts it open (d_mutex held).
    SC_HANDLE hand(Handle* handle);

    ServiceManager* d_previous;
    mutable std::mutex d_mutex;
    mutable std::condition_variable d_changed;
    std::map<std::string, Unit> d_units;
    std::map<Call, DWORD> d_failNext;
    bool d_startedByManager = true;
    int d_openHandles = 0;
    std::set<Handle*> d_live;
    std::deque<DWORD> d_controls;
    std::vector<SERVICE_STATUS> d_reports;
    std::function<void(const SERVICE_STATUS&)> d_hook;
    std::function<void()> d_registerHook;
    bool d_dispatching = false;
    bool d_stopped = false;
    bool d_threadEnded = false;
    std::string d_serviceName;
    LPHANDLER_FUNCTION d_handler = nullptr;
    Handle* d_statusHandle = nullptr;
    std::thread::id d_serviceThread;
    size_t d_handled = 0;
};

} // namespace NS_PLAT
