#pragma once
// In-memory byte streams for tests and tools: a one-way pipe whose two ends
// behave like the two halves of a network stream, a receive side over fixed
// bytes, and a send side that collects what is written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "transport/stream.hpp"

namespace tavix::transport {

// Error texts of the in-memory streams.
inline constexpr const char* PIPE_PREMATURE_END = "el stream terminó antes de tiempo";
inline constexpr const char* PIPE_RESET = "el emisor abandonó el stream sin terminarlo";
inline constexpr const char* PIPE_RECEIVER_CLOSED = "el receptor cerró el stream";
inline constexpr const char* PIPE_FINISHED = "el stream ya estaba terminado";

struct PipeState;

// Sending end of a pipe. Dropping it without finish() resets the stream.
class PipeSender final : public SendStream {
 public:
  explicit PipeSender(std::shared_ptr<PipeState> state);
  ~PipeSender() override;
  PipeSender(const PipeSender&) = delete;
  PipeSender& operator=(const PipeSender&) = delete;

  // Waits while the pipe is full (when it has a capacity); fails once the
  // receiver is gone or after finish().
  asio::awaitable<Result<>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<>> finish() override;

 private:
  std::shared_ptr<PipeState> state_;
};

// Receiving end of a pipe. Dropping it makes further writes fail.
class PipeReceiver final : public RecvStream {
 public:
  explicit PipeReceiver(std::shared_ptr<PipeState> state);
  ~PipeReceiver() override;
  PipeReceiver(const PipeReceiver&) = delete;
  PipeReceiver& operator=(const PipeReceiver&) = delete;

  // Waits without blocking the thread until `out` can be filled, the stream
  // ends (premature end) or the sender went away without finishing (reset).
  asio::awaitable<Result<>> read_exact(std::span<std::uint8_t> out) override;

  // Bytes written but not read yet.
  std::size_t buffered() const;

 private:
  std::shared_ptr<PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeSender> sender;
  std::unique_ptr<PipeReceiver> receiver;
};

// A one-way pipe; both ends may be used from any thread. `capacity` bounds the
// bytes held at once (0 = unbounded); a writer waits for room like flow control.
Pipe make_pipe(std::size_t capacity = 0);

// A receive side that yields fixed bytes and then ends.
class BytesRecvStream final : public RecvStream {
 public:
  explicit BytesRecvStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<>> read_exact(std::span<std::uint8_t> out) override;
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A send side that keeps every byte written.
class CollectingSendStream final : public SendStream {
 public:
  asio::awaitable<Result<>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<>> finish() override;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  bool finished() const { return finished_; }
  // How many write_all calls delivered bytes.
  std::size_t writes() const { return writes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool finished_ = false;
  std::size_t writes_ = 0;
};

}  // namespace tavix::transport
