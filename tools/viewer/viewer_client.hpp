#pragma once
// The viewer's side of one session connection: the password challenge, the
// frame messages rebuilt into a BGRA image, and the viewer's messages. Used by
// the viewer program, the tests and the benchmarks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "transport/connection.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/session_messages.hpp"

namespace tavix::tools {

// What one frame message brought.
struct FrameStats {
  std::uint32_t width = 0, height = 0;
  std::size_t payload_bytes = 0;  // the payload alone, without the 12-byte header
  std::size_t tiles = 0;
};

// SHA-256(challenge || password): the answer a host expects.
std::array<std::uint8_t, 32> answer_for(std::span<const std::uint8_t, 32> challenge,
                                        std::string_view password);

// One connection to a host. Movable; the operations of one connection are
// meant to be awaited one after the other (reading frames and sending input
// may run concurrently, they use different streams).
class ViewerConnection {
 public:
  // Connects trusting exactly host_cert_der.
  static asio::awaitable<Result<ViewerConnection>> connect(transport::Endpoint& ep,
                                                            asio::ip::udp::endpoint host,
                                                            std::vector<std::uint8_t> host_cert_der);
  // Wraps a connection made elsewhere (for example through a relay).
  explicit ViewerConnection(std::shared_ptr<transport::Connection> connection);

  // No connection: only to be assigned to (coroutine results need it).
  ViewerConnection();
  ViewerConnection(ViewerConnection&&) noexcept;
  ViewerConnection& operator=(ViewerConnection&&) noexcept;
  ~ViewerConnection();

  // Accepts the host's unidirectional stream and reads the 32-byte challenge.
  asio::awaitable<Result<std::array<std::uint8_t, 32>>> read_challenge();
  // Writes bytes on the viewer stream, opening it on first use.
  asio::awaitable<Result<>> send_answer(std::span<const std::uint8_t> bytes, bool finish_after = false);
  // Reads the one-byte verdict from the host stream.
  asio::awaitable<Result<std::uint8_t>> read_verdict();
  // The whole exchange; fails unless the verdict is 1.
  asio::awaitable<Result<>> authenticate(std::string_view password);

  // Reads one frame message and applies it to image(). A frame of another
  // size first resizes the image (all zero).
  asio::awaitable<Result<FrameStats>> receive_frame();
  const std::vector<std::uint8_t>& image() const;
  std::uint32_t width() const;
  std::uint32_t height() const;

  // Viewer messages on the viewer stream (opened on first use).
  asio::awaitable<Result<>> send(const transport::InputMsg& msg);
  asio::awaitable<Result<>> send_raw(std::span<const std::uint8_t> bytes);

  asio::awaitable<transport::CloseInfo> closed();
  // Closes with application code 0 and no reason.
  void close();
  transport::Connection& connection();
  std::shared_ptr<transport::Connection> shared_connection() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavix::tools
