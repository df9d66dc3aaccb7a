#pragma once
// I/O error texts as every log line and reply shows them:
// "<system message> (os error N)".

#include <string>
#include <system_error>

#include "base/error.hpp"

namespace tavix {

// The system's message for a platform error code (errno on POSIX, a Windows
// error code on Windows), without the code.
std::string os_error_message(int code);

// "<system message> (os error N)".
std::string os_error_text(int code);

// The same text as an error value.
inline Error os_error(int code) { return Error(os_error_text(code)); }

// The text for a std::error_code from the system or generic category; other
// categories show their own message.
std::string error_code_text(const std::error_code& ec);

// The platform's last error (errno / GetLastError) as an error value.
Error last_os_error();

}  // namespace tavix
