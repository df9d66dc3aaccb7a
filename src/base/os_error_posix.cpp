#include <cerrno>
#include <cstring>

#include "base/os_error.hpp"

namespace tavix {

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

Error last_os_error() { return os_error(errno); }

}  // namespace tavix
