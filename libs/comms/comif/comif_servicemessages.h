#pragma once
// The integration service's messages on its link to the video-management
// server: the message types, and the status texts that the service sends as
// type 1. The service and the peer tool both take them from here. Every
// message carries its data in the first part; type 0 is the link's own
// heartbeat.

#include <cstdint>
#include <string_view>

namespace NS_COMIF {

namespace ServiceMessage {
// To the service: the WinPak login, an XML document with "username" and
// "password".
inline constexpr uint8_t LOGIN = 1;
// From the service: a status text (ServiceStatus below), its bytes without a
// terminator.
inline constexpr uint8_t STATUS = 1;
// From the service: one WinPak event line as WinPak gave it.
inline constexpr uint8_t EVENT = 2;
// From the service: one device, an XML document with "Name", "Id", "Type"
// and "Status".
inline constexpr uint8_t DEVICE = 3;
// To the service: a door or output command, an XML document with "id",
// "command" and optionally "time".
inline constexpr uint8_t COMMAND = 5;
} // namespace ServiceMessage

// The status texts, as the server expects them.
namespace ServiceStatus {
// The link is up.
inline constexpr std::string_view LINK_UP = "Tcp Connection Successfull.";
// After a login attempt at WinPak.
inline constexpr std::string_view LOGIN_SUCCEEDED = "Server login succeeded";
inline constexpr std::string_view LOGIN_FAILED =
    "Server failed to connect, check username and password, make sure WinPak software is installed and running.";
// WinPak is restarting: the login has ended and is renewed after a wait.
inline constexpr std::string_view RESET = "Reset Wrapper";
} // namespace ServiceStatus

} // namespace NS_COMIF
