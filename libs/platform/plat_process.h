#pragma once
// Process pieces: executable path, monotonic tick count, ids, computer name,
// system error texts.

#include <cstddef>
#include <cstdint>
#include <string>

namespace NS_PLAT {

// Full path of the running executable (no length limit), UTF-8.
std::string executablePath();
// The executable's path as the system's ANSI call reads it into a buffer of
// size bytes (the Windows process entry's argv[0], with 260): a longer path is
// cut to size - 1 bytes (the system terminates a cut path, or, on some
// systems, leaves it unterminated). Linux: executablePath(), cut the same way.
std::string executablePathInto(size_t size);
// Monotonic clock in milliseconds.
uint64_t tickCountMs();
// Monotonic clock in nanoseconds.
uint64_t tickCountNs();
uint32_t processId();
uint32_t threadId();
std::string computerName();
// The system and processor the program was built for, as reports name them:
// "win_x86_64" on 64-bit Windows, "linux_x86_64" on Linux on x86-64.
std::string platformName();
// The system's message text for an error number ("" when it has none): the
// C library's text of an errno value on Linux, the system's message of an
// error code on Windows.
std::string errorText(int code);
// The C runtime's message text for an errno value.
std::string crtErrorText(int err);
// The calling thread's last error (errno on Linux, GetLastError on Windows).
int lastError();
// The system's message text for the calling thread's last error.
std::string lastErrorText();
// Sets a variable of the process's environment, which the programs it starts
// inherit. False on failure.
bool setEnvironment(const std::string& name, const std::string& value);
// Removes a variable from the process's environment. False on failure.
bool removeEnvironment(const std::string& name);

// Sets the time zone of the C runtime's local-time functions from a TZ text
// ("EST5EDT", "NPT-5:45", "UTC") and makes them read it again.
void setTimeZone(const char* tz);
// True when the C runtime's local time follows the summer-time rules a TZ
// text gives ("EST5EDT,M3.2.0,M11.1.0"). The Windows C runtime reads only the
// zone names and offset and applies summer-time rules of its own.
bool timeZoneRulesApply();

} // namespace NS_PLAT
