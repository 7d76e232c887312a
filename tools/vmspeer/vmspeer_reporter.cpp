/*
 * Joins an event's text and its newline first, so that one fwrite carries both.
 */
#include "vmspeer_reporter.h"

namespace NS_VMSPEER {

void Reporter::event(const JsonLine& line, const std::string& plain)
{
    std::string text = d_json ? line.str() : plain;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), d_out);
    std::fflush(d_out);
}

} // namespace NS_VMSPEER
