#pragma once
// Dumps of the process. On this system a dump is a text file (see
// plat_fault.h) written to "./dumps/<executable>-<build tag>.dmp", created
// mode 0600 in a folder of mode 0700, with one journal line per dump appended
// to "./files/dumps.log" when that folder exists.

namespace NS_PLAT {
struct FaultInfo;
}

namespace NS_CORE {

// The build tag that names dumps; fixed at build time.
const char* BuildTag();

// Writes a dump of the process, with the fault's details when info is given;
// logs the result at CRIT and journals it. Safe in a fault handler up to the
// point where the dump is on disk. Returns 1 (the fault is handled).
int WriteMiniDump(const NS_PLAT::FaultInfo* info);

// Guards the calling thread (the main thread): a fault writes a dump and the
// process ends with exitCode.
bool InstallFaultGuard(int exitCode);

} // namespace NS_CORE
