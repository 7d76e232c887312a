#pragma once
// Status codes of the link layers, shaped after HTTP status codes, and their
// short texts. Every stream state change carries one of these codes.

#include <string>

namespace NS_COMIF {

using Status = int;

// The codes the link layers produce or may produce.
namespace StatusCode {
inline constexpr Status OK = 200;
inline constexpr Status NO_CONTENT = 204;
inline constexpr Status PART = 206;
inline constexpr Status BAD_REQUEST = 400;
inline constexpr Status UNAUTHORIZED = 401;
inline constexpr Status FORBIDDEN = 403;
inline constexpr Status NOT_FOUND = 404;
inline constexpr Status REQUEST_TIMEOUT = 408;
inline constexpr Status CERTIFICATE_ERROR = 495;
inline constexpr Status INTERNAL_SERVER_ERROR = 500;
inline constexpr Status LINK_DOWN = 900;
inline constexpr Status LINK_TIMEOUT = 901;
inline constexpr Status CORRUPT = 902;
} // namespace StatusCode

// The code's text ("OK", "Link down", ...), or "Unhandled status" for a code
// not in the table. The reference stays valid until process exit; safe on any
// thread.
const std::string& statusText(int status);

} // namespace NS_COMIF
