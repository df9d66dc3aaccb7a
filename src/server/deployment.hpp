#pragma once
// The deployment values built into the program at configure time.

#include <cstdint>
#include <span>
#include <string_view>

namespace tavix::server {

// The rendezvous server's certificate (DER), the only one outgoing connections trust.
std::span<const std::uint8_t> builtin_rendezvous_cert();
// The rendezvous server's socket address as text, e.g. "127.0.0.1:9100".
std::string_view builtin_rendezvous_address();

}  // namespace tavix::server
