#pragma once
// The platform layer's own diagnostic lines. The layer sits below the logger,
// so it cannot log itself: it hands each line to a process-wide hook, which the
// foundation library's start-up points at the master logger. Until then (and in
// programs without the foundation library) lines go to standard error.

namespace NS_PLAT {

// Levels use the logger's numbering: 1 critical, 2 warning, 3 information.
enum DiagnosticLevel : int { DIAG_CRIT = 1, DIAG_WARN = 2, DIAG_INFO = 3 };

using DiagnosticHandler = void (*)(int level, const char* text);

// Installs the hook (null restores the standard-error default) and returns the
// previous one. Safe from any thread.
DiagnosticHandler setDiagnosticHandler(DiagnosticHandler handler);

// Hands one line to the current hook.
void diagnostic(int level, const char* text);

} // namespace NS_PLAT
