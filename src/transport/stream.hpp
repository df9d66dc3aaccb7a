#pragma once
// The two small stream interfaces every codec is written against. The QUIC
// streams implement them, and so does the in-memory pipe used by tests.

#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace tavix::transport {

// Receiving side of an ordered byte stream.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Fills `out` completely. Fails with the stream's premature-end error when
  // the stream ends first, or with the stream's own error (reset, connection
  // lost). An empty `out` succeeds at once.
  virtual asio::awaitable<Result<>> read_exact(std::span<std::uint8_t> out) = 0;
};

// Sending side of an ordered byte stream.
class SendStream {
 public:
  virtual ~SendStream() = default;
  // Hands all of `data` to the stream, waiting for flow control as needed.
  virtual asio::awaitable<Result<>> write_all(std::span<const std::uint8_t> data) = 0;
  // Ends the stream normally; the peer sees the end after the data written.
  virtual asio::awaitable<Result<>> finish() = 0;
};

}  // namespace tavix::transport
