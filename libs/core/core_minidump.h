#pragma once
// Dumps of the process, written to "./dumps/<executable>-<build tag>.dmp"
// (".exe" cut from the name), with one journal line per dump appended to
// "./files/dumps.log" when that folder exists. On Windows a dump is a
// minidump; on Linux it is a text file (see plat_fault.h), created mode 0600
// in a folder of mode 0700. Once the program has named
// its installation folder (SetDumpRoot), both go below that folder instead of
// the working folder.

#include <string>

namespace NS_PLAT {
struct FaultInfo;
}

namespace NS_CORE {

// The build tag that names dumps; fixed at build time.
const char* BuildTag();

// Dumps and their journal go below folder from now on, whatever the working
// folder is: "<folder>/dumps/..." and "<folder>/files/dumps.log". Called on
// the main thread at start, before other threads exist. A folder too long to
// keep is refused (false) and the working folder stays the place.
bool SetDumpRoot(const std::string& folder);

// Writes a dump of the process, with the fault's details when info is given;
// logs the result at CRIT and journals it. Safe in a fault handler up to the
// point where the dump is on disk. Returns 1 (the fault is handled).
int WriteMiniDump(const NS_PLAT::FaultInfo* info);

// Guards the calling thread (the main thread): a fault writes a dump and the
// process ends with exitCode (plat_fault.h's installFaultHandler).
bool InstallFaultGuard(int exitCode);

} // namespace NS_CORE
