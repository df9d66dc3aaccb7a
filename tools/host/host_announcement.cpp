/*
 * Builds one compact JSON object from port, ID and password; dump() without indent keeps it on one
 * line.
 */
#include "host/host_announcement.hpp"

#include <nlohmann/json.hpp>

namespace tavix::tools {

std::string host_announcement(std::uint16_t port, const std::string& host_id, const std::string& password) {
  nlohmann::json line = {{"port", port}, {"id", host_id}, {"password", password}};
  return line.dump();
}

}  // namespace tavix::tools
