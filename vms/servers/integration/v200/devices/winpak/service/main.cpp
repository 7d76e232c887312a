#include "main.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "comif_encryptionpolicy.h"
#include "core_assert.h"
#include "core_dir.h"
#include "core_minidump.h"
#include "core_paths.h"
#include "core_wrapper.h"
#include "crypt_fingerprintpolicy.h"
#include "crypt_initialise.h"
#include "crypt_rsawrapper.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "portwellservice.h"
#include "portwellsettings.h"
#include "core_sitename.h"
#include "core_tokens.h"
#include "plat_fault.h"
#include "utl_service.h"

using NS_CORE::CRIT;
using NS_CORE::INFO;

namespace PortwellMain {

std::atomic<bool> s_running{false};
std::atomic<bool> s_stopRequested{false};

namespace {
// Both stores are function-local statics, built on first use, so they don't depend on the order in
// which globals of other sources are initialised.
std::string& ownFingerprintStore()
{
    static std::string s;
    return s;
}
PortwellSettings& settingsStore()
{
    static PortwellSettings s;
    return s;
}
} // namespace

const std::string& ownFingerprint()
{
    return ownFingerprintStore();
}

namespace {

// A wide text of the C runtime as UTF-8 (UTF-16 where wchar_t has 16 bits).
std::string narrow(const wchar_t* text)
{
    return NS_CORE::Wrapper::toUtf8(text);
}

// A store through an invalid pointer: a real fault on every system (raising
// SIGSEGV would not be one on Windows). The pointer is read from a volatile
// so that the compiler cannot see its value.
void faultHere()
{
    volatile int* volatile target = reinterpret_cast<volatile int*>(uintptr_t{16});
    *target = 42;
}

// Faults on purpose when the test switch asks for it.
void injectFault()
{
    const char* what = std::getenv(FAULT_ENV);
    if (what == nullptr) return;
    if (std::strcmp(what, "segv") == 0) faultHere();
    if (std::strcmp(what, "throw") == 0) throw std::runtime_error("fault injected on the main thread");
}

} // namespace

void setSettings(PortwellSettings&& settings)
{
    settingsStore() = std::move(settings);
}

} // namespace PortwellMain

std::vector<std::string> commandLineWords(const char* commandLine)
{
    NS_CORE::Tokens tokens(" ");
    tokens.setQuote();
    tokens.tokenise(commandLine != nullptr ? commandLine : "");
    return tokens.tokens();
}

bool shouldGuard(int argc, char** argv)
{
    // Starts at 1, so the program's own path is not compared.
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "jitd") == 0) return false;
    return true;
}

int guardedMain(int argc, char** argv)
{
    // Until the runner sets the working folder, that is the folder the process
    // was started from (the root folder under a unit that names no working
    // directory): dumps are placed by the installation folder instead, from
    // the very start.
    std::string installation;
    if (NS_CORE::Dir::getInstallationDir(EXECUTABLE_FOLDER, installation)) NS_CORE::SetDumpRoot(installation);
    // A fault then reaches the system's own handling (a core dump, a debugger).
    if (!shouldGuard(argc, argv)) return mainWithGlobals(argc, argv);
    NS_PLAT::setInvalidParameterHandler(&invalidParameterHandler);
    NS_CORE::InstallFaultGuard(FAULT_EXIT_CODE);
    try {
        return mainWithGlobals(argc, argv);
    } catch (const std::exception& e) {
        LOGWF(CRIT, "uncaught exception on the main thread: %s", std::string(e.what()));
    } catch (...) {
        LOGW(CRIT, "uncaught exception on the main thread");
    }
    // The dump records the exception where it was caught (on Windows under
    // the program's own exception code).
    NS_CORE::WriteMiniDump(NS_PLAT::uncaughtExceptionFault());
    return FAULT_EXIT_CODE;
}

void invalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned int line,
                             uintptr_t)
{
    const std::string exp = expression ? PortwellMain::narrow(expression) : std::string();
    const std::string func = function ? PortwellMain::narrow(function) : std::string();
    const std::string where = file ? PortwellMain::narrow(file) : std::string();
    LOGWF(CRIT, "Invalid parameter detected (exp=%s) (func=%s) (file=%s:%d)", expression ? exp.c_str() : nullptr,
          function ? func.c_str() : nullptr, file ? where.c_str() : nullptr, line);
}

int mainWithGlobals(int argc, char** argv)
{
    std::unique_ptr<NS_CORE::Globals> globals = makeGlobals();
    const int result = portwellMain(argc, argv);
    // The result is taken while the globals still exist. If portwellMain throws, unwinding
    // destroys them before the handlers in guardedMain run.
    globals.reset();
    return result;
}

std::unique_ptr<NS_CORE::Globals> makeGlobals()
{
    // Paths and name are in place before the globals object is built; portwellMain later asks for
    // the Logs entry.
    NS_CORE::Paths::set(NS_CORE::Paths::Assets, "assets");
    NS_CORE::Paths::set(NS_CORE::Paths::Settings, "settings");
    NS_CORE::Paths::set(NS_CORE::Paths::Work, "work");
    NS_CORE::Paths::set(NS_CORE::Paths::Temp, "work/tmp");
    NS_CORE::Paths::set(NS_CORE::Paths::Logs, "work/logs");
    NS_CORE::Globals::setAppName("vms_portwell");
    return std::make_unique<NS_CORE::DefaultGlobals>();
}

int portwellMain(int argc, char** argv)
{
    PortwellMain::injectFault();
    initialiseCrypto();
    int result = 0;
    {
        NS_UTL::Service service("vel_portwell", "Velmora Portwell", NS_CORE::Paths::get(NS_CORE::Paths::Logs, "."),
                                "service.log", Run, Stop, EXECUTABLE_FOLDER);
        result = service.run(argc, argv);
    }
    return result;
}

void initialiseCrypto()
{
    NS_CRYPT::initialise();
    NS_CRYPT::RSAWrapper key;
    key.generateKeys();
    CHECKF(!key.empty());
    NS_COMIF::EncryptionPolicy policy(key);
    policy.setMode(3, NS_COMIF::EncryptionPolicy::Mode::Raw)
        .setMode(4, NS_COMIF::EncryptionPolicy::Mode::Raw)
        .setMode(5, NS_COMIF::EncryptionPolicy::Mode::Raw);
    // The server's key must match the setting exactly; without a setting the
    // default policy matches no key at all.
    PortwellSettings settings = PortwellSettings::load(PortwellSettings::installationFolder());
    if (settings.valid())
        policy.setPeerFingerprintPolicy(
            NS_CRYPT::FingerprintPolicy(settings.fingerprint, NS_CRYPT::FingerprintPolicy::Reject));
    else
        policy.setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy());
    PortwellMain::ownFingerprintStore() = key.empty() ? std::string() : key.fingerprint();
    PortwellMain::setSettings(std::move(settings));
    NS_COMIF::EncryptionPolicy::setPolicy(NS_COMIF::EncryptionPolicy(policy));
    key.reset();
}

int Run(int argc, char** argv)
{
    LOG(INFO, "Running");
    // What the key settings came to, once at start.
    const PortwellSettings& settings = PortwellMain::settingsStore();
    if (settings.valid()) {
        LOGF(INFO, "video-management server key fingerprint %s (from %s)", settings.fingerprint, settings.path);
    } else {
        LOGF(CRIT, "%s: %s - every encrypted link will be refused", settings.path, settings.error);
    }
    LOGF(INFO, "service key fingerprint %s", PortwellMain::ownFingerprint());
    PortwellMain::s_running.exchange(true);
    auto kernel = std::make_unique<NS_KERN::StdKernel>(argc, argv);
    auto service = std::make_unique<PortwellService>();
    service->start();
    auto runningTimer = std::make_unique<NS_KERN::RepeatTimer>(PW_SITE_LINE);
    NS_KERN::Kernel* loop = kernel.get();
    runningTimer->d_callback = [loop] {
        if (!PortwellMain::s_running.load() || PortwellMain::s_stopRequested.load()) loop->setStillRunning(false);
        return true;
    };
    runningTimer->start(1000);
    kernel->run();
    LOG(INFO, "Ended Successfully");
    runningTimer.reset();
    service.reset();
    kernel.reset();
    return 0;
}

// Sets flags and returns without waiting; the loop notices at its next tick, up to about a second
// later. The kernel itself is touched on Run's thread, not here.
void Stop()
{
    LOG(INFO, "Stop");
    PortwellMain::s_stopRequested.store(true);
    PortwellMain::s_running.exchange(false);
}
