#pragma once
// Messages exchanged with the rendezvous server and the relay: requests and
// replies on a bidirectional stream (one of each per stream), and notices on
// unidirectional streams opened by the server (one per stream).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "transport/socket_address.hpp"
#include "transport/stream.hpp"

namespace tavix::transport {

// ---- Requests (written by the host) ----

struct Register {
  static constexpr std::uint8_t tag = 1;
  std::string id;
  std::string name;
  std::vector<std::uint8_t> cert;  // host certificate, DER
  bool operator==(const Register&) const = default;
};
// Tags 2 and 5 carry one string each; the codec knows them, the host never sends them.
struct RequestTag2 {
  static constexpr std::uint8_t tag = 2;
  std::string text;
  bool operator==(const RequestTag2&) const = default;
};
struct RelayJoin {
  static constexpr std::uint8_t tag = 3;
  std::string id;
  std::uint8_t role = 0;
  bool operator==(const RelayJoin&) const = default;
};
struct RequestTag5 {
  static constexpr std::uint8_t tag = 5;
  std::string text;
  bool operator==(const RequestTag5&) const = default;
};
using RendezvousRequest = std::variant<Register, RequestTag2, RelayJoin, RequestTag5>;

// ---- Replies (written by the server, one per request) ----

struct Registered {
  static constexpr std::uint8_t tag = 1;
  bool operator==(const Registered&) const = default;
};
struct Found {
  static constexpr std::uint8_t tag = 2;
  asio::ip::udp::endpoint addr;
  std::string name;
  std::vector<std::uint8_t> cert;
  bool operator==(const Found&) const = default;
};
struct NotFound {
  static constexpr std::uint8_t tag = 3;
  bool operator==(const NotFound&) const = default;
};
struct RelayReady {
  static constexpr std::uint8_t tag = 4;
  bool operator==(const RelayReady&) const = default;
};
using RendezvousReply = std::variant<Registered, Found, NotFound, RelayReady>;

// ---- Notices (written by the server on its own unidirectional streams) ----

struct ViewerWaiting {
  static constexpr std::uint8_t tag = 1;
  asio::ip::udp::endpoint addr;  // the viewer's address as the server sees it
  bool operator==(const ViewerWaiting&) const = default;
};
struct UseRelay {
  static constexpr std::uint8_t tag = 2;
  bool operator==(const UseRelay&) const = default;
};
using Notice = std::variant<ViewerWaiting, UseRelay>;

// Each message is assembled first and handed to the stream in one write.
asio::awaitable<Result<>> write_request(SendStream& s, const RendezvousRequest& request);
// Unknown tags fail with "rendezvous: petición desconocida {}".
asio::awaitable<Result<RendezvousRequest>> read_request(RecvStream& s);

asio::awaitable<Result<>> write_reply(SendStream& s, const RendezvousReply& reply);
// Unknown tags fail with "rendezvous: respuesta desconocida {}"; a `Found`
// address that does not parse fails with the address parser's error.
asio::awaitable<Result<RendezvousReply>> read_reply(RecvStream& s);

asio::awaitable<Result<>> write_notice(SendStream& s, const Notice& notice);
// Unknown tags fail with "aviso desconocido {}".
asio::awaitable<Result<Notice>> read_notice(RecvStream& s);

// The reply as error messages show it: the variant name, and for `Found` its
// fields, e.g. `Found { addr: 203.0.113.7:40000, name: "x", cert: [48, 130] }`.
std::string debug_text(const RendezvousReply& reply);

}  // namespace tavix::transport
