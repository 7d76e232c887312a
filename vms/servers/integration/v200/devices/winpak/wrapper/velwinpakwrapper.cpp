#include "velwinpakwrapper.h"

#include "accw_imtscbserver.h"
#include "latchkit_devicearray.h"
#include "latchkit_output.h"
#include "wpvelcallback.h"

#include "plat_com_runtime.h"
#include "plat_com_text.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

// The login, one per loaded library and shared by every wrapper object. At
// unload the server pointer releases an object it still holds.
struct LoginState {
    IMTSCBServerPtr d_server;
    CComObject<CWpVelCallback>* d_sink = nullptr; // holds the library's reference
    bool d_connected = false;
};
LoginState g_login;

const OLECHAR kServerProgId[] = OLESTR("accw.MTSCBServer");

// The sink as WinPak receives it: its primary, IDispatch-based interface.
IDispatch* sinkDispatch()
{
    if (g_login.d_sink == nullptr) return nullptr;
    return static_cast<IDispatch*>(static_cast<IWpVelCallback*>(g_login.d_sink));
}

// A new BSTR of a C string (up to its first NUL) in the system code page.
BSTR ansiToBstr(const std::string& text)
{
    const char* c = text.c_str();
    const int needed = MultiByteToWideChar(CP_ACP, 0, c, -1, nullptr, 0); // with the NUL
    if (needed <= 1) return SysAllocString(OLESTR(""));
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(needed - 1));
    if (out == nullptr) return nullptr;
    MultiByteToWideChar(CP_ACP, 0, c, -1, out, needed);
    return out;
}

// Runs one exported operation so that nothing is thrown across the library
// boundary: a failure inside becomes one line and the operation's failure
// answer.
template <class Result, class Body>
Result guarded(const char* method, Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        Latchkit::writeLine(std::string("Latchkit.dll VelWinPakWrapper::") + method + " - exception: " + e.what());
    } catch (...) {
        Latchkit::writeLine(std::string("Latchkit.dll VelWinPakWrapper::") + method + " - unknown exception");
    }
    return failure;
}

// The line of an operation that needs a server object and finds none.
void writeServerNull(const char* method)
{
    Latchkit::writeLine(std::string("Latchkit.dll VelWinPakWrapper::") + method + "() - Server is null");
}

// Releases the server object and the sink and clears the login. False when
// a release raised an exception.
bool releaseLogin()
{
    try {
        g_login.d_connected = false;
        if (IMTSCBServer* server = g_login.d_server.Detach()) server->Release();
        if (CComObject<CWpVelCallback>* sink = g_login.d_sink) {
            g_login.d_sink = nullptr;
            sink->Release();
        }
        return true;
    } catch (...) {
        Latchkit::writeLine("Latchkit.dll Exception while releasing COM server.");
        return false;
    }
}

// Ends the login. With releaseOnFailedClose a close that WinPak refuses still
// releases the server object and the sink and uninitialises COM, after its
// failure line, so that a later login on this thread can start afresh;
// without it the login stays as it is for another try.
bool stopLogin(bool releaseOnFailedClose)
{
    if (!g_login.d_server) return true;
    if (g_login.d_connected) {
        VARIANT_BOOL success = VARIANT_FALSE;
        const HRESULT hr = g_login.d_server->CloseServer(sinkDispatch(), &success);
        bool closed = true;
        if (success == VARIANT_FALSE) {
            Latchkit::writeLine("Latchkit.dll failed to close server.");
            closed = false;
        } else if (hr != S_OK) {
            Latchkit::writeLine("Latchkit.dll failed to close server HRESULT:" + Latchkit::signedHr(hr));
            closed = false;
        }
        if (!closed) {
            if (releaseOnFailedClose && releaseLogin()) CoUninitialize();
            return false;
        }
    }
    if (!releaseLogin()) return false;
    CoUninitialize();
    Latchkit::writeLine("Latchkit.dll - wStop succeeded.");
    return true;
}

bool startLogin(const std::string& userName, const std::string& password)
{
    Latchkit::writeLine("Latchkit.dll - VelWrapper::wStart");
    if (userName.empty() || password.empty()) {
        Latchkit::writeLine("VelWinPakWrapper::wStart - User name or Password is empty.");
        return false;
    }

    HRESULT hr = CoInitialize(nullptr);
    if (hr != S_OK) {
        Latchkit::writeLine("VelWinPakWrapper::wStart - call to CoInitialize failed with HRESULT:" +
                            std::to_string(static_cast<uint32_t>(hr)));
        // COM was already initialised on this thread: this call still counts
        // and needs its balance.
        if (SUCCEEDED(hr)) CoUninitialize();
        return false;
    }

    CComObject<CWpVelCallback>* sink = nullptr;
    hr = CComObject<CWpVelCallback>::CreateInstance(&sink);
    if (FAILED(hr) || sink == nullptr) {
        Latchkit::writeLine("VelWinPakWrapper::wStart - CreateInstance for WpVelCallback failed with HRESULT:" +
                            Latchkit::signedHr(FAILED(hr) ? hr : E_OUTOFMEMORY));
        CoUninitialize();
        return false;
    }
    sink->AddRef();
    if (CComObject<CWpVelCallback>* previous = g_login.d_sink) previous->Release();
    g_login.d_sink = sink;

    hr = g_login.d_server.CreateInstance(kServerProgId, nullptr, CLSCTX_ALL);
    if (hr == CO_E_CLASSSTRING) {
        Latchkit::writeLine("Latchkit.dll - Could not create server, is WinPak software installed correctly ?");
        CoUninitialize();
        return false;
    }
    if (!g_login.d_server) {
        Latchkit::writeLine("Latchkit.dll - IMTSCBServerPtr is null");
        CoUninitialize();
        return false;
    }

    CComBSTR user;
    user.Attach(ansiToBstr(userName));
    CComBSTR secret;
    secret.Attach(ansiToBstr(password));

    VARIANT_BOOL connected = VARIANT_FALSE;
    hr = g_login.d_server->InitServer(sinkDispatch(), 3, user, secret, 1, &connected);
    if (hr != S_OK) {
        Latchkit::writeLine("VelWinPakWrapper::wStart - InitServer failed with HRESULT:" + Latchkit::signedHr(hr));
        g_login.d_connected = false;
        return false;
    }
    if (connected == VARIANT_TRUE) {
        Latchkit::writeLine("Latchkit.dll - InitServer Connected");
        g_login.d_connected = true;
        return true;
    }
    std::printf("Latchkit.dll - Failed to connect HRESULT: %x \n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    Latchkit::writeLine("Check user name and password.");
    g_login.d_connected = false;
    return false;
}

HRESULT serverStatus(void*, ULONG id, ULONG type, ULONG* status)
{
    return g_login.d_server->GetStatus(id, type, status);
}

std::vector<VelWinPakWrapper::Device_Data>& readDeviceList(std::vector<VelWinPakWrapper::Device_Data>& list)
{
    if (!g_login.d_server) {
        Latchkit::writeLine("Latchkit.dll VelWinPakWrapper::wGetDeviceList() - Server is null");
        list.clear();
        return list;
    }

    VARIANT devices;
    VariantInit(&devices);
    // Clears the returned VARIANT on every path out.
    struct Clear {
        VARIANT& v;
        ~Clear() { VariantClear(&v); }
    } clear{devices};

    HRESULT hr = g_login.d_server->ListConnectedDevices(&devices);
    if (hr != S_OK) {
        list.clear();
        Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - ListConnectedDevices failed with HRESULT:" +
                            Latchkit::signedHr(hr));
        return list;
    }
    Latchkit::readDeviceArray(devices, list, &serverStatus, nullptr);
    return list;
}

using DeviceCommand = HRESULT (IMTSCBServer::*)(ULONG);

bool runCommand(const char* method, DeviceCommand command, unsigned int id)
{
    return guarded(method, false, [&] {
        if (!g_login.d_server) {
            writeServerNull(method);
            return false;
        }
        return (g_login.d_server.GetInterfacePtr()->*command)(id) == S_OK;
    });
}

} // namespace

VelWinPakWrapper::VelWinPakWrapper() = default;

VelWinPakWrapper::~VelWinPakWrapper()
{
    guarded("~VelWinPakWrapper", false, [] { return stopLogin(true); });
}

bool VelWinPakWrapper::wStart(std::string userName, std::string password)
{
    return guarded("wStart", false, [&] { return startLogin(userName, password); });
}

bool VelWinPakWrapper::wStop()
{
    return guarded("wStop", false, [] { return stopLogin(false); });
}

std::vector<VelWinPakWrapper::Device_Data>& VelWinPakWrapper::wGetDeviceList()
{
    if (!guarded("wGetDeviceList", false, [this] {
            readDeviceList(deviceList);
            return true;
        }))
        deviceList.clear();
    return deviceList;
}

void VelWinPakWrapper::wUpdateLog()
{
    guarded("wUpdateLog", false, [] {
        if (!g_login.d_server) {
            writeServerNull("wUpdateLog");
            return false;
        }
        // While this call is outstanding WinPak delivers its queued events
        // to the sink; the answer itself means nothing here.
        UINT count = 0;
        g_login.d_server->GetTypeInfoCount(&count);
        return true;
    });
}

std::vector<std::string> VelWinPakWrapper::wGetLog()
{
    return guarded("wGetLog", std::vector<std::string>(), [] {
        std::vector<std::string> lines;
        if (g_login.d_sink == nullptr) return lines;
        auto& events = g_login.d_sink->m_events;
        lines.reserve(events.size());
        while (!events.empty()) {
            lines.push_back(Latchkit::toThreadAnsi(events.back().GetString()));
            events.pop_back();
        }
        return lines;
    });
}

bool VelWinPakWrapper::wLock(unsigned int id)
{
    return runCommand("wLock", &IMTSCBServer::Lock, id);
}
bool VelWinPakWrapper::wUnlock(unsigned int id)
{
    return runCommand("wUnlock", &IMTSCBServer::Unlock, id);
}
bool VelWinPakWrapper::wShunt(unsigned int id)
{
    return runCommand("wShunt", &IMTSCBServer::Shunt, id);
}
bool VelWinPakWrapper::wUnshunt(unsigned int id)
{
    return runCommand("wUnshunt", &IMTSCBServer::Unshunt, id);
}
bool VelWinPakWrapper::wPulse(unsigned int id)
{
    return runCommand("wPulse", &IMTSCBServer::Pulse, id);
}
bool VelWinPakWrapper::wEnergize(unsigned int id)
{
    return runCommand("wEnergize", &IMTSCBServer::Energize, id);
}
bool VelWinPakWrapper::wDeEnergize(unsigned int id)
{
    return runCommand("wDeEnergize", &IMTSCBServer::DeEnergize, id);
}

bool VelWinPakWrapper::wPulseForSeconds(unsigned int id, unsigned int seconds)
{
    return guarded("wPulseForSeconds", false, [&] {
        if (!g_login.d_server) {
            writeServerNull("wPulseForSeconds");
            return false;
        }
        return g_login.d_server->PulseForSeconds(id, 0, seconds) == S_OK;
    });
}
