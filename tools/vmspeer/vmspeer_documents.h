#pragma once
// The documents the tool exchanges with the service, built and read with the
// markup tree so that every text is escaped and unescaped correctly:
//  - login (type 1):   <root><username>..</username><password>..</password></root>
//  - command (type 5): <root><id>..</id><command>..</command><time>..</time></root>
//  - device (type 3, received): <root><Name>..</Name><Id>..</Id><Type>..</Type><Status>..</Status></root>
// and the device commands by name and number.

#include <cstdint>
#include <string>
#include <string_view>

#include "core_gbufview.h"
#include "core_guniquebuf.h"

namespace NS_VMSPEER {

// The door and output commands in the service's numbering (1 to 8).
struct CommandInfo {
    int number;
    const char* name;
};
inline constexpr CommandInfo COMMANDS[] = {
    {1, "shunt"}, {2, "unshunt"}, {3, "energize"}, {4, "de-energize"},
    {5, "lock"},  {6, "unlock"},  {7, "pulse"},    {8, "pulse-for-seconds"},
};

// The number of a command given by name or as 1..8; 0 when it is neither.
int commandNumber(std::string_view text);
// The name of a command number; "?" outside 1..8.
const char* commandName(int number);

// One command of the command line: ID:CMD[:SECONDS].
struct CommandSpec {
    int32_t id = 0;
    int command = 0;
    int32_t seconds = 0;
};
// Parses ID:CMD[:SECONDS]. The id is a 32-bit device number, signed or
// unsigned (numbers of 2^31 and above travel as their negative 32-bit form);
// the seconds are 0 or more. False with a reason in error.
bool parseCommandSpec(std::string_view text, CommandSpec& out, std::string& error);

// Whether a user name or password can travel in the login document: valid
// UTF-8 without control characters other than tab. The reason in error never
// quotes the text.
bool checkCredentialText(std::string_view text, const char* what, std::string& error);

GUniqueBuf buildLogin(const std::string& user, const std::string& password);
GUniqueBuf buildCommand(const CommandSpec& command);

struct Device {
    std::string name;
    int32_t id = 0;
    int32_t type = 0;
    int32_t status = 0;
};
// Reads a device document; false with a reason in error when it does not load
// or lacks a field or a number.
bool decodeDevice(GBufView data, Device& out, std::string& error);

} // namespace NS_VMSPEER
