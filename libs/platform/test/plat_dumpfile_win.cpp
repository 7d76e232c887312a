// A minidump's facts, read from its header and stream directory.
#include "plat_dumpfile.h"

#include <cstring>
#include <windows.h>

#include <dbghelp.h>

namespace pwtest {

namespace {

// Copies each structure out of the content with a bounds check: the header at offset 0, the
// directory entries it points to, then any exception stream, which supplies the fault code. One
// that is cut short makes the dump invalid.
template <typename T>
bool readAt(const std::string& content, size_t offset, T& out)
{
    // Subtracting after the first test cannot wrap, as offset + sizeof(T) could for a huge offset.
    if (offset > content.size() || content.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, content.data() + offset, sizeof(T));
    return true;
}

// "MDMP" as a little-endian number.
constexpr ULONG32 k_signature = 0x504d444d;

bool isHeader(const std::string& content, size_t offset)
{
    MINIDUMP_HEADER header;
    return readAt(content, offset, header) && header.Signature == k_signature &&
           (header.Version & 0xffff) == MINIDUMP_VERSION;
}

} // namespace

DumpFacts readDump(const std::string& content)
{
    DumpFacts facts;
    facts.valid = isHeader(content, 0);
    if (!facts.valid) return facts;
    for (size_t at = 0; at + sizeof(MINIDUMP_HEADER) <= content.size(); at += 4)
        if (isHeader(content, at)) ++facts.dumps;

    MINIDUMP_HEADER header;
    // Cannot fail: isHeader has already read these bytes.
    readAt(content, 0, header);
    // Locations are taken from the start of the content, so only the first dump's streams are
    // read.
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry;
        if (!readAt(content, header.StreamDirectoryRva + i * sizeof(entry), entry)) {
            facts.valid = false;
            break;
        }
        if (entry.StreamType != ExceptionStream) continue;
        MINIDUMP_EXCEPTION_STREAM exception;
        if (!readAt(content, entry.Location.Rva, exception)) {
            facts.valid = false;
            break;
        }
        facts.fault = true;
        facts.faultCode = exception.ExceptionRecord.ExceptionCode;
    }
    return facts;
}

} // namespace pwtest
