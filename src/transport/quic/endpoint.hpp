#pragma once
// The one QUIC endpoint: a UDP socket serving incoming connections with the
// host certificate and making outgoing connections that trust exactly one
// certificate, always naming the server "localhost".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "transport/connection.hpp"
#include "transport/quic/identity.hpp"

namespace tavix::transport {

// Defaults are the values the host runs with.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{30'000};
  // Outgoing connections only; the host keeps no incoming connection alive.
  // Zero sends no keep-alives at all.
  std::chrono::milliseconds keep_alive_outgoing{10'000};
  std::uint64_t max_bidi_streams = 100;
  std::uint64_t max_uni_streams = 100;
  std::uint64_t stream_recv_window = 1'250'000;
  std::uint64_t conn_recv_window = (1ull << 62) - 1;
  std::uint64_t conn_send_window = 10'000'000;
  std::size_t initial_packet_size = 1200;
  std::size_t max_packet_size = 1452;  // path MTU discovery goes up to this
};

struct EndpointConfig {
  std::optional<HostIdentity> server_identity;  // none: the endpoint only connects
  std::vector<std::uint8_t> trusted_cert_der;   // the only trust anchor for outgoing connections
  TransportSettings settings;
};

// The sending half of a QUIC stream. Dropping it without finish() or reset()
// finishes the stream.
class QuicSendStream : public SendStream {
 public:
  // Abandons the stream: the peer's reads fail with `code`.
  virtual void reset(std::uint64_t code) = 0;
};

// The receiving half of a QUIC stream. Dropping it before the end asks the
// peer to stop sending (code 0).
class QuicRecvStream : public RecvStream {
 public:
  // Asks the peer to stop sending; its writes fail with `code`.
  virtual void stop(std::uint64_t code) = 0;
};

// A QUIC connection of the endpoint. Beyond the common interface it offers the
// certificate the peer presented (empty when the peer presented none). Its
// streams are QuicSendStream / QuicRecvStream. Dropping the connection and
// all its streams closes it with code 0.
class QuicConnection : public Connection {
 public:
  virtual std::vector<std::uint8_t> peer_certificate_der() const = 0;
};

// An incoming connection attempt whose handshake has not completed yet.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual asio::ip::udp::endpoint peer_address() const = 0;
  // Completes with the connection once the handshake is done, or fails (TLS
  // failure, idle timeout, endpoint closed).
  virtual asio::awaitable<Result<std::shared_ptr<QuicConnection>>> handshake() = 0;
};

// Shared by its owner and its connections; closed when the last of them goes
// or by close(). Every method may be called from any thread of the executor.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  virtual asio::ip::udp::endpoint local_address() const = 0;

  // The next incoming connection attempt; std::nullopt once the endpoint is closed.
  virtual asio::awaitable<std::optional<std::unique_ptr<Incoming>>> accept() = 0;

  // Connects naming the server "localhost". The peer must present a
  // certificate that validates against the trusted certificate, or against
  // `trust_override` when given.
  virtual asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
      asio::ip::udp::endpoint remote,
      std::optional<std::vector<std::uint8_t>> trust_override = std::nullopt) = 0;

  // Ends the accept loop and every connection; the socket is closed.
  virtual void close() = 0;
};

// Binds the socket and builds the endpoint. Configuration errors (malformed
// certificate or trust anchor, key not matching the certificate) and bind
// errors are returned.
Result<std::shared_ptr<Endpoint>> make_endpoint(asio::any_io_executor ex,
                                                asio::ip::udp::endpoint listen,
                                                EndpointConfig cfg);

struct HostEndpoint {
  std::shared_ptr<Endpoint> endpoint;
  std::vector<std::uint8_t> host_cert_der;
};

// The host's endpoint: the identity from "rd-identity-cert.der" and
// "rd-identity-key.der" (created when missing) and the rendezvous certificate
// as the only trust anchor.
Result<HostEndpoint> make_host_endpoint(asio::any_io_executor ex, asio::ip::udp::endpoint listen,
                                        std::span<const std::uint8_t> rendezvous_cert_der,
                                        TransportSettings settings = {});

}  // namespace tavix::transport
