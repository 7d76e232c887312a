#pragma once
// Test helper: what a dump file written by plat_fault.h holds, read back in
// the form of the system's dumps (the text dump on Linux, a minidump on
// Windows).

#include <cstdint>
#include <string>

namespace pwtest {

struct DumpFacts {
    bool valid = false;     // a dump of this system's form
    int dumps = 0;          // dumps in the file, one after the other (1 unless appended)
    bool fault = false;     // written for a fault, with its details; false on request
    uint32_t faultCode = 0; // the signal on Linux, the exception code on Windows
};

DumpFacts readDump(const std::string& content);

} // namespace pwtest
