#pragma once
// Socket addresses as text: "203.0.113.7:40000" for IPv4 and
// "[2001:db8::7]:40000" for IPv6, as the rendezvous messages carry them and
// the log lines show them.

#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "base/error.hpp"

namespace tavix::transport {

// Fails with "dirección de socket inválida: <text>".
Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
std::string format_socket_address(const asio::ip::udp::endpoint& endpoint);

}  // namespace tavix::transport
