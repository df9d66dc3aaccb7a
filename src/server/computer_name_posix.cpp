/*
 * Reads COMPUTERNAME from the environment; an unset or non-UTF-8 value yields "PC" instead.
 */
#include <cstdlib>

#include "server/host_id.hpp"
#include "transport/utf8.hpp"

namespace tavix::server {

std::string computer_name() {
  const char* value = std::getenv("COMPUTERNAME");
  if (value == nullptr || !transport::validate_utf8(std::string_view(value))) return "PC";
  return value;
}

}  // namespace tavix::server
