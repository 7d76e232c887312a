#pragma once
// Where the WinPak password comes from: an environment variable named on the
// command line or a file, never the command line itself (it would show in
// the process list). The password is never printed; errors name the source,
// not the text.

#include <string>

namespace NS_VMSPEER {

// The value of the environment variable; false when it is not set.
bool passwordFromEnv(const std::string& variable, std::string& out, std::string& error);
// The first line of the file without its line end ("\n" or "\r\n"); a file
// without a line end is taken whole. False when it cannot be read.
bool passwordFromFile(const std::string& path, std::string& out, std::string& error);

// Overwrites the text before it is released.
void wipe(std::string& secret);

} // namespace NS_VMSPEER
