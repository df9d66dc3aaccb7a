/*
 * Converts between text socket addresses and asio UDP endpoints. parse_socket_address splits the
 * host from the port, then checks the port with parse_port and builds the address with asio. A
 * bracketed host must parse as IPv6 and an unbracketed one as IPv4. format_socket_address writes
 * the same two forms back, adding brackets only for IPv6.
 */
#include "transport/socket_address.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tavix::transport {

namespace {

// Only one to five ASCII digits pass, so signs, spaces and empty text fail before from_chars runs;
// the range check then rejects five-digit values such as 70000.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65'535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("dirección de socket inválida: {}", text)); };
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The character right after ']' must be ':' and must exist; "[::1]:" gets past this check but
    // then fails in parse_port on the empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  if (!parse_port(port_text, port)) return invalid();
  std::error_code ec;
  const std::string host_text(host);
  if (v6) {
    auto addr = asio::ip::make_address_v6(host_text, ec);
    if (ec) return invalid();
    return asio::ip::udp::endpoint(addr, port);
  }
  auto addr = asio::ip::make_address_v4(host_text, ec);
  if (ec) return invalid();
  return asio::ip::udp::endpoint(addr, port);
}

std::string format_socket_address(const asio::ip::udp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

}  // namespace tavix::transport
