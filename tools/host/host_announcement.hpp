#pragma once
// The one line the headless host prints on start, so that a test or a
// benchmark learns where and how to connect.

#include <cstdint>
#include <string>

namespace tavix::tools {

// {"port": <bound UDP port>, "id": <host ID>, "password": <password>} on one line.
// The password appears here by design: this tool exists for tests.
std::string host_announcement(std::uint16_t port, const std::string& host_id, const std::string& password);

}  // namespace tavix::tools
