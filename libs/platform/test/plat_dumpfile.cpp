// The text dump's facts.
#include "plat_dumpfile.h"

#include <cstdlib>

namespace pwtest {

// Judges a text dump by plain searches: the heading must open the content, and the first signal
// line alone decides the fault facts.
DumpFacts readDump(const std::string& content)
{
    static const std::string k_first = "Text dump of a process";
    DumpFacts facts;
    facts.valid = content.compare(0, k_first.size(), k_first) == 0;
    for (size_t at = content.find(k_first); at != std::string::npos; at = content.find(k_first, at + 1)) ++facts.dumps;
    const size_t signal = content.find("\nsignal: ");
    // The searched text is 9 characters long, so "signal: 11" is parsed from the 11.
    if (signal != std::string::npos && content.compare(signal + 9, 4, "none") != 0) {
        facts.fault = true;
        facts.faultCode = static_cast<uint32_t>(std::strtoul(content.c_str() + signal + 9, nullptr, 10));
    }
    return facts;
}

} // namespace pwtest
