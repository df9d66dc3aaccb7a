#pragma once
// A host made of the real session code on a loopback endpoint, whose frame
// channel the test feeds itself, and a client-only endpoint for viewers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/queue.hpp"
#include "base/watch.hpp"
#include "capture/frame.hpp"
#include "capture/synthetic/synthetic_source.hpp"
#include "server/session.hpp"
#include "server/session_kit.hpp"
#include "transport/quic/quic_fixture.hpp"

namespace tavix::tools::testing {

inline constexpr const char* HOST_PASSWORD = "K7M2PQ";

class HostFixture : public transport::testing::QuicTest {
 protected:
  HostFixture() {
    auto id = transport::generate_identity();
    EXPECT_TRUE(id);
    host_cert_ = id->cert_der;
    server_ = server_endpoint(*id);
    client_ = client_endpoint({});

    auto [frame_sender, frame_receiver] = make_watch<std::shared_ptr<const capture::Frame>>();
    auto [input_sender, input_receiver] = make_queue<transport::InputMsg>();
    auto [command_sender, command_receiver] = make_queue<server::CaptureCommand>();
    frames_.emplace(std::move(frame_sender));
    input_.emplace(std::move(input_receiver));
    commands_.emplace(std::move(command_receiver));
    server::SessionKit kit{
        .frames = std::move(frame_receiver),
        .input = std::move(input_sender),
        .password = std::make_shared<server::PasswordState>(HOST_PASSWORD),
        .counter = counter_,
        .capture_commands = std::move(command_sender),
        .challenge_random = {},
        .start_file_service = {},
    };
    asio::co_spawn(io_, serve(server_, std::move(kit)), asio::detached);
  }

  // Closing the frame channel ends the sessions; closing the endpoints ends
  // the connections and the accept loop, so the pool runs out of work.
  ~HostFixture() override {
    frames_.reset();
    server_->close();
    client_->close();
  }

  // Publishes the synthetic pattern for counter t at the given size and
  // returns its pixels.
  std::vector<std::uint8_t> publish_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t t) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    capture::draw_synthetic_pattern(pixels, width, height, t);
    publish(pixels, width, height);
    return pixels;
  }
  void publish(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height) {
    auto frame = std::make_shared<capture::Frame>();
    frame->data = pixels;
    frame->width = width;
    frame->height = height;
    frames_->publish(std::move(frame));
  }

  // The next viewer message the host decoded, waiting up to 10 s.
  std::optional<transport::InputMsg> next_input() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto msg = input_->try_recv()) return msg;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  asio::ip::udp::endpoint host_address() const { return server_->local_address(); }

  static asio::awaitable<void> serve(std::shared_ptr<transport::Endpoint> ep, server::SessionKit kit) {
    while (auto incoming = co_await ep->accept()) {
      asio::co_spawn(co_await asio::this_coro::executor, session_task(std::move(*incoming), kit), asio::detached);
    }
  }
  static asio::awaitable<void> session_task(std::unique_ptr<transport::Incoming> incoming, server::SessionKit kit) {
    auto peer = incoming->peer_address();
    auto conn = co_await incoming->handshake();
    if (!conn) co_return;
    co_await server::run_session(std::move(*conn), peer, std::move(kit));
  }

  std::vector<std::uint8_t> host_cert_;
  std::shared_ptr<transport::Endpoint> server_;
  std::shared_ptr<transport::Endpoint> client_;
  std::shared_ptr<server::ConnectedCounter> counter_ = std::make_shared<server::ConnectedCounter>(0);
  std::optional<server::FrameSender> frames_;
  std::optional<QueueReceiver<transport::InputMsg>> input_;
  std::optional<QueueReceiver<server::CaptureCommand>> commands_;
};

}  // namespace tavix::tools::testing
