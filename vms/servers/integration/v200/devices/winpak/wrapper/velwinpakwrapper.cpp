#include "velwinpakwrapper.h"

#include "imtscbserver.h"
#include "latchkit_output.h"
#include "wpvelcallback.h"

#include "plat_com_runtime.h"
#include "plat_com_text.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <string>

namespace {

// The login, one per loaded library and shared by every wrapper object. At
// unload the server pointer releases an object it still holds.
struct LoginState {
    IMTSCBServerPtr d_server;
    CComObject<CWpVelCallback>* d_sink = nullptr;  // holds the library's reference
    bool d_connected = false;
};
LoginState g_login;

const char16_t kServerProgId[] = u"accw.MTSCBServer";

// The sink as WinPak receives it: its primary, IDispatch-based interface.
IDispatch* sinkDispatch()
{
    if (g_login.d_sink == nullptr)
        return nullptr;
    return static_cast<IDispatch*>(static_cast<IWpVelCallback*>(g_login.d_sink));
}

// A WinPak text (up to its first NUL) in the calling thread's code page.
std::string toThreadAnsi(const OLECHAR* text)
{
    std::string out;
    if (text == nullptr || *text == 0)
        return out;
    const size_t units = std::char_traits<char16_t>::length(text);
    if (units > static_cast<size_t>(INT_MAX))
        return out;
    const int cch = static_cast<int>(units);
    // Four bytes per unit hold any text; ask for the size when that is not
    // representable.
    int written = 0;
    if (units <= static_cast<size_t>(INT_MAX / 4)) {
        out.resize(units * 4);
        written = WideCharToMultiByte(CP_THREAD_ACP, 0, text, cch, out.data(), static_cast<int>(out.size()),
                                      nullptr, nullptr);
    }
    if (written == 0) {
        const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, text, cch, nullptr, 0, nullptr, nullptr);
        if (needed <= 0)
            return std::string();
        out.resize(static_cast<size_t>(needed));
        written = WideCharToMultiByte(CP_THREAD_ACP, 0, text, cch, out.data(), needed, nullptr, nullptr);
    }
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

// A new BSTR of a C string (up to its first NUL) in the system code page.
BSTR ansiToBstr(const std::string& text)
{
    const char* c = text.c_str();
    const int needed = MultiByteToWideChar(CP_ACP, 0, c, -1, nullptr, 0);  // with the NUL
    if (needed <= 1)
        return SysAllocString(u"");
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(needed - 1));
    if (out == nullptr)
        return nullptr;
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
        if (IMTSCBServer* server = g_login.d_server.Detach())
            server->Release();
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
    if (!g_login.d_server)
        return true;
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
            if (releaseOnFailedClose && releaseLogin())
                CoUninitialize();
            return false;
        }
    }
    if (!releaseLogin())
        return false;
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
        if (SUCCEEDED(hr))
            CoUninitialize();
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
    if (CComObject<CWpVelCallback>* previous = g_login.d_sink)
        previous->Release();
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

// Why a device list from WinPak cannot be read, or "" when it can.
std::string deviceArrayProblem(VARIANT& devices, ULONG& count)
{
    if (V_VT(&devices) != (VT_ARRAY | VT_RECORD))
        return "ListConnectedDevices returned no array of records, VARIANT type:" +
               std::to_string(V_VT(&devices));
    SAFEARRAY* array = V_ARRAY(&devices);
    if (array == nullptr)
        return "ListConnectedDevices returned a null array.";
    VARTYPE elements = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &elements)) || elements != VT_RECORD)
        return "ListConnectedDevices returned an array of element type:" + std::to_string(elements);
    if (SafeArrayGetDim(array) != 1)
        return "ListConnectedDevices returned an array of dimensions:" + std::to_string(SafeArrayGetDim(array));
    if (SafeArrayGetElemsize(array) != sizeof(WinPakDeviceRecord))
        return "ListConnectedDevices returned records of size:" + std::to_string(SafeArrayGetElemsize(array));
    count = array->rgsabound[0].cElements;
    return std::string();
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

    ULONG count = 0;
    const std::string problem = deviceArrayProblem(devices, count);
    if (!problem.empty()) {
        list.clear();
        Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - " + problem);
        return list;
    }
    void* data = nullptr;
    hr = SafeArrayAccessData(V_ARRAY(&devices), &data);
    if (FAILED(hr)) {
        list.clear();
        Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - SafeArrayAccessData failed with HRESULT:" +
                            Latchkit::signedHr(hr));
        return list;
    }
    // Unlocks the array data before the VARIANT is cleared.
    struct Unaccess {
        SAFEARRAY* a;
        ~Unaccess() { SafeArrayUnaccessData(a); }
    } unaccess{V_ARRAY(&devices)};

    if (data == nullptr && count > 0) {
        list.clear();
        Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - ListConnectedDevices returned an array without data.");
        return list;
    }
    list.clear();
    if (list.capacity() < count)
        list.reserve(count);
    const auto* records = static_cast<const WinPakDeviceRecord*>(data);
    for (ULONG i = 0; i < count; ++i) {
        VelWinPakWrapper::Device_Data device;
        device.name = toThreadAnsi(records[i].name);
        device.id = records[i].id;
        device.type = records[i].type;
        device.status = 0;
        ULONG status = 0;
        hr = g_login.d_server->GetStatus(device.id, device.type, &status);
        if (hr == S_OK)
            device.status = status;
        else
            Latchkit::writeLine("VelWinPakWrapper::wGetDeviceList - failed GetStatus with HRESULT:" +
                                Latchkit::signedHr(hr));
        list.push_back(std::move(device));
    }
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
        if (g_login.d_sink == nullptr)
            return lines;
        auto& events = g_login.d_sink->m_events;
        lines.reserve(events.size());
        while (!events.empty()) {
            lines.push_back(toThreadAnsi(events.back().GetString()));
            events.pop_back();
        }
        return lines;
    });
}

bool VelWinPakWrapper::wLock(unsigned int id) { return runCommand("wLock", &IMTSCBServer::Lock, id); }
bool VelWinPakWrapper::wUnlock(unsigned int id) { return runCommand("wUnlock", &IMTSCBServer::Unlock, id); }
bool VelWinPakWrapper::wShunt(unsigned int id) { return runCommand("wShunt", &IMTSCBServer::Shunt, id); }
bool VelWinPakWrapper::wUnshunt(unsigned int id) { return runCommand("wUnshunt", &IMTSCBServer::Unshunt, id); }
bool VelWinPakWrapper::wPulse(unsigned int id) { return runCommand("wPulse", &IMTSCBServer::Pulse, id); }
bool VelWinPakWrapper::wEnergize(unsigned int id) { return runCommand("wEnergize", &IMTSCBServer::Energize, id); }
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
