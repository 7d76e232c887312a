/*
 * Keeps one process-wide atomic function pointer through which the layer's lines go out. It starts
 * at the standard-error writer and is never null, so diagnostic can call through it without a
 * check.
 */
#include "plat_diagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

void stderrHandler(int level, const char* text)
{
    const char* tag = level == DIAG_CRIT ? "[CRIT] " : level == DIAG_WARN ? "[WARN] " : "[INFO] ";
    std::string line(tag);
    line += text ? text : "";
    line += '\n';
    // One write per line, so lines of several threads never interleave.
    ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
    (void)rc;
}

std::atomic<DiagnosticHandler> s_handler{&stderrHandler};

} // namespace

DiagnosticHandler setDiagnosticHandler(DiagnosticHandler handler)
{
    DiagnosticHandler previous = s_handler.exchange(handler ? handler : &stderrHandler);
    // The built-in default is reported as null, so a caller can pass the result straight back to
    // restore what was there.
    return previous == &stderrHandler ? nullptr : previous;
}

void diagnostic(int level, const char* text)
{
    s_handler.load()(level, text);
}

} // namespace NS_PLAT
