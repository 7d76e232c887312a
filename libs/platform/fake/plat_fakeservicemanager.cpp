#include "plat_fakeservicemanager.h"

namespace NS_PLAT {

#if defined(_WIN32)
// The system's handle types are opaque: the fake hands out its records'
// addresses and knows them again only by looking them up.
struct FakeServiceManager::Handle {
#else
struct FakeServiceManager::Handle : ServiceHandleRec {
#endif
    enum Kind { Manager, Service, Status } kind;
    std::string name;
    Handle(Kind k, std::string n) : kind(k), name(std::move(n)) {}

    SC_HANDLE sc()
    {
#if defined(_WIN32)
        return reinterpret_cast<SC_HANDLE>(this);
#else
        return this;
#endif
    }
    SERVICE_STATUS_HANDLE status()
    {
#if defined(_WIN32)
        return reinterpret_cast<SERVICE_STATUS_HANDLE>(this);
#else
        return this;
#endif
    }
};

FakeServiceManager::Handle* FakeServiceManager::find(SC_HANDLE h) const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    for (Handle* handle : d_live)
        if (handle->sc() == h) return handle;
    return nullptr;
}

// The handle when it is a live one of kind; otherwise null with the error set.
FakeServiceManager::Handle* FakeServiceManager::of(SC_HANDLE h, int kind) const
{
    Handle* handle = find(h);
    if (handle != nullptr && handle->kind == kind) return handle;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

SC_HANDLE FakeServiceManager::hand(Handle* handle)
{
    d_live.insert(handle);
    ++d_openHandles;
    return handle->sc();
}

FakeServiceManager::FakeServiceManager()
    : d_previous(setServiceManager(this)), d_statusHandle(new Handle(Handle::Status, std::string()))
{}

FakeServiceManager::~FakeServiceManager()
{
    setServiceManager(d_previous);
    for (Handle* h : d_live) delete h;
    delete d_statusHandle;
}

void FakeServiceManager::failNext(Call call, DWORD code)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    d_failNext[call] = code;
}

void FakeServiceManager::setStartedByManager(bool started)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    d_startedByManager = started;
}

void FakeServiceManager::addUnit(const Unit& unit)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    d_units[unit.name] = unit;
}

bool FakeServiceManager::hasUnit(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_units.count(name) != 0;
}

FakeServiceManager::Unit FakeServiceManager::unit(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    auto it = d_units.find(name);
    return it == d_units.end() ? Unit{} : it->second;
}

size_t FakeServiceManager::unitCount() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_units.size();
}

int FakeServiceManager::openHandles() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_openHandles;
}

void FakeServiceManager::sendControl(DWORD control)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    d_controls.push_back(control);
    d_changed.notify_all();
}

std::vector<SERVICE_STATUS> FakeServiceManager::reports() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_reports;
}

std::vector<DWORD> FakeServiceManager::reportedStates() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    std::vector<DWORD> out;
    for (const SERVICE_STATUS& s : d_reports) out.push_back(s.dwCurrentState);
    return out;
}

bool FakeServiceManager::waitForReports(size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> lock(d_mutex);
    return d_changed.wait_for(lock, deadline, [&] { return d_reports.size() >= count; });
}

void FakeServiceManager::onStatus(std::function<void(const SERVICE_STATUS&)> hook)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    d_hook = std::move(hook);
}

void FakeServiceManager::onRegister(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    d_registerHook = std::move(hook);
}

std::thread::id FakeServiceManager::serviceThread() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_serviceThread;
}

size_t FakeServiceManager::handledControls() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_handled;
}

bool FakeServiceManager::scripted(Call call)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    auto once = d_failNext.find(call);
    if (once == d_failNext.end()) return false;
    SetLastError(once->second);
    d_failNext.erase(once);
    return true;
}

SC_HANDLE FakeServiceManager::openManager(DWORD)
{
    if (scripted(Call::OpenManager)) return nullptr;
    std::lock_guard<std::mutex> lock(d_mutex);
    return hand(new Handle(Handle::Manager, std::string()));
}

SC_HANDLE FakeServiceManager::createService(SC_HANDLE manager, const std::string& name, const std::string& displayName,
                                            DWORD serviceType, DWORD startType, DWORD errorControl,
                                            const std::string& commandLine, const char* account)
{
    if (of(manager, Handle::Manager) == nullptr) return nullptr;
    if (scripted(Call::Create)) return nullptr;
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_units.count(name) != 0) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    Unit unit{name,      displayName,  commandLine,        serviceType,
              startType, errorControl, account != nullptr, account != nullptr ? std::string(account) : std::string()};
    d_units[name] = unit;
    return hand(new Handle(Handle::Service, name));
}

SC_HANDLE FakeServiceManager::openService(SC_HANDLE manager, const std::string& name)
{
    if (of(manager, Handle::Manager) == nullptr) return nullptr;
    if (scripted(Call::Open)) return nullptr;
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_units.count(name) == 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return hand(new Handle(Handle::Service, name));
}

bool FakeServiceManager::deleteService(SC_HANDLE service)
{
    Handle* s = of(service, Handle::Service);
    if (s == nullptr) return false;
    if (scripted(Call::Delete)) return false;
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_units.erase(s->name) == 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    return true;
}

bool FakeServiceManager::closeHandle(SC_HANDLE handle)
{
    Handle* h = find(handle);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(d_mutex);
    d_live.erase(h);
    --d_openHandles;
    delete h;
    return true;
}

bool FakeServiceManager::startDispatcher(const std::string& name, LPSERVICE_MAIN_FUNCTIONA serviceMain)
{
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (!d_startedByManager) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return false;
        }
    }
    if (scripted(Call::StartDispatcher)) return false;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (d_dispatching) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        d_dispatching = true;
        d_stopped = false;
        d_threadEnded = false;
        d_handler = nullptr;
        d_serviceName = name;
    }

    // The service main receives the service's name as its one argument.
    std::thread service([this, serviceMain, serviceName = name]() mutable {
        {
            std::lock_guard<std::mutex> lock(d_mutex);
            d_serviceThread = std::this_thread::get_id();
        }
        char* argv[] = {serviceName.data(), nullptr};
        serviceMain(1, argv);
        std::lock_guard<std::mutex> lock(d_mutex);
        d_threadEnded = true;
        d_changed.notify_all();
    });

    // The dispatching thread runs the handler for each queued control once
    // the handler is registered, until the service reports STOPPED or its
    // thread ends.
    std::unique_lock<std::mutex> lock(d_mutex);
    for (;;) {
        d_changed.wait(lock, [&] { return d_stopped || d_threadEnded || (d_handler && !d_controls.empty()); });
        if (d_stopped || d_threadEnded) break;
        const DWORD control = d_controls.front();
        d_controls.pop_front();
        LPHANDLER_FUNCTION handler = d_handler;
        lock.unlock();
        handler(control);
        lock.lock();
        ++d_handled;
    }
    lock.unlock();
    service.join();
    lock.lock();
    d_dispatching = false;
    d_handler = nullptr;
    return true;
}

SERVICE_STATUS_HANDLE FakeServiceManager::registerHandler(const std::string& name, LPHANDLER_FUNCTION handler)
{
    if (scripted(Call::RegisterHandler)) return nullptr;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (!d_dispatching) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return nullptr;
        }
        if (name != d_serviceName) {
            SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
            return nullptr;
        }
        d_handler = handler;
        d_changed.notify_all();
        hook = d_registerHook;
    }
    if (hook) hook();
    return d_statusHandle->status();
}

bool FakeServiceManager::setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status)
{
    if (handle != d_statusHandle->status()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::function<void(const SERVICE_STATUS&)> hook;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        hook = d_hook;
    }
    if (hook) hook(status);
    const bool failed = scripted(Call::SetStatus);
    std::lock_guard<std::mutex> lock(d_mutex);
    d_reports.push_back(status);
    if (status.dwCurrentState == SERVICE_STOPPED) d_stopped = true;
    d_changed.notify_all();
    return !failed;
}

} // namespace NS_PLAT
