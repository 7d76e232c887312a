#include "core_startup.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core_assert.h"
#include "core_socketfunctions.h"
#include "core_testinterface.h"
#include "core_v2masterlogger.h"
#include "plat_diagnostics.h"
#include "plat_file.h"
#include "plat_startup.h"

namespace NS_CORE {

namespace {

// The platform layer's own lines (for example an invalid descriptor in the
// wait) go to the logger once the foundation library is up.
void platformDiagnostic(int level, const char* text)
{
    LogType type = level == NS_PLAT::DIAG_CRIT ? CRIT : level == NS_PLAT::DIAG_WARN ? WARN : INFO;
    LOGW(type, text ? text : "");
}

std::atomic<bool> s_started{false};

} // namespace

void foundationStartUp()
{
    if (s_started.exchange(true)) return;
    NS_PLAT::processStartup();
    MasterLogger::instance();
    ThreadLogger::get();
    NS_PLAT::setBinaryFileMode();
    WinsockInit();
    std::atexit(&WinsockCleanup);
    Assert::setAssertLevel(std::clamp<int>(TestInterface::instance().assertLevel(), 0, 1));
    NS_PLAT::setDiagnosticHandler(&platformDiagnostic);
}

namespace {
struct StartUp {
    StartUp() { foundationStartUp(); }
};
StartUp s_startUp;
} // namespace

} // namespace NS_CORE

// Named in the library's link options (--undefined), so that the linker takes
// this unit from the archive into every program.
extern "C" [[gnu::used]] void pw_core_startup()
{
    NS_CORE::foundationStartUp();
}
