/*
 * Formats codes as system message plus number; error_code values get that form only from the
 * system or generic category.
 */
#include "base/os_error.hpp"

#include <fmt/format.h>

namespace tavix {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", os_error_message(code), code); }

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace tavix
