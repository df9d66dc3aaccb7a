#pragma once
// What sessions, the rendezvous task and the file service need of one
// connection. The QUIC connection implements it; tests may fake it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "transport/stream.hpp"

namespace tavix::transport {

// Both halves of a bidirectional stream.
struct BidiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// How a connection was closed: by whom, with which application code and reason.
struct CloseInfo {
  bool by_peer = false;
  bool application = false;  // an application close (code/reason set by the application)
  std::uint64_t code = 0;
  std::string reason;
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual asio::ip::udp::endpoint peer_address() const = 0;

  virtual asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() = 0;
  virtual asio::awaitable<Result<BidiStream>> open_bidi() = 0;
  // The peer's next stream; an error once the connection is closed or lost.
  virtual asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() = 0;
  virtual asio::awaitable<Result<BidiStream>> accept_bidi() = 0;

  // Closes the connection with an application error code and a reason text.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Completes once the connection is closed, by either side or by a timeout.
  virtual asio::awaitable<CloseInfo> closed() = 0;
};

}  // namespace tavix::transport
