// The main thread's fault guard: a fault writes a dump and ends the process.
#include "core_minidump.h"
#include "plat_fault.h"

namespace NS_CORE {

namespace {

void onFault(const NS_PLAT::FaultInfo& info)
{
    WriteMiniDump(&info);
}

} // namespace

bool InstallFaultGuard(int exitCode)
{
    return NS_PLAT::installFaultHandler(&onFault, exitCode);
}

} // namespace NS_CORE
