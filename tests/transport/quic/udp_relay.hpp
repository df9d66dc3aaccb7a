#pragma once
// A UDP relay between one client and one server on loopback that counts what
// the server sends and can go silent, to watch timers from outside.

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tavix::transport::testing {

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  UdpRelay(asio::io_context& io, asio::ip::udp::endpoint server)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server) {}

  void start() { asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached); }
  void stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->socket_.close(); });
  }

  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
  // Datagrams the server sent towards the client so far.
  int from_server() const { return from_server_.load(); }
  // Forward only the first `n` client datagrams, then drop everything.
  void forward_only(int n) { limit_ = n; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<UdpRelay> self) {
    std::vector<std::uint8_t> buf(65536);
    int from_client = 0;
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      std::size_t n = co_await self->socket_.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      if (from == self->server_) {
        self->from_server_++;
        if (self->limit_ >= 0 && from_client > self->limit_) continue;
        self->socket_.send_to(asio::buffer(buf.data(), n), self->client_, 0, ec);
      } else {
        self->client_ = from;
        if (self->limit_ >= 0 && ++from_client > self->limit_) continue;
        self->socket_.send_to(asio::buffer(buf.data(), n), self->server_, 0, ec);
      }
    }
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_, client_;
  std::atomic<int> from_server_{0};
  std::atomic<int> limit_{-1};
};

}  // namespace tavix::transport::testing
