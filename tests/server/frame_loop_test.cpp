// One session's frame loop between a frame channel and an in-memory host
// stream: what each new frame sends, and how the loop ends.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/frame_loop.hpp"
#include "transport/memory_pipe.hpp"
#include "transport/session_messages.hpp"

namespace tavix::server {
namespace {

const asio::ip::udp::endpoint kPeer(asio::ip::make_address("127.0.0.1"), 5000);

std::shared_ptr<const capture::Frame> frame(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  return std::make_shared<const capture::Frame>(
      capture::Frame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill), w, h});
}

std::uint32_t tile_count(const transport::FrameMessage& m) {
  return static_cast<std::uint32_t>(m.payload[0] | m.payload[1] << 8 | m.payload[2] << 16 | m.payload[3] << 24);
}

struct Sent {
  std::uint32_t width, height, tiles;
  bool operator==(const Sent&) const = default;
};

asio::awaitable<void> run_loop(FrameReceiver frames, std::unique_ptr<transport::PipeSender> host, bool* ended) {
  co_await frame_loop(frames, *host, kPeer);
  *ended = true;
}

// Publishes each frame in turn and records the message it brings, if any:
// a frame that sends nothing shows as the next message being the next frame's.
asio::awaitable<std::vector<Sent>> drive(FrameSender& frames, transport::PipeReceiver& viewer) {
  std::vector<Sent> out;
  auto read = [&]() -> asio::awaitable<void> {
    auto m = co_await transport::read_frame_message(viewer);
    EXPECT_TRUE(m);
    if (m) out.push_back({m->width, m->height, tile_count(*m)});
  };
  // 128x64: two tiles, both sent first.
  frames.publish(frame(128, 64, 1));
  co_await read();
  // One pixel changed in the right-hand tile: that tile alone.
  auto changed = std::make_shared<capture::Frame>(*frame(128, 64, 1));
  changed->data[(10 * 128 + 100) * 4] = 9;
  frames.publish(changed);
  co_await read();
  // The same bytes as 64x128 (a rotated screen) compare equal tile by tile: nothing.
  auto rotated = std::make_shared<capture::Frame>(*changed);
  rotated->width = 64;
  rotated->height = 128;
  frames.publish(rotated);
  // On this one-thread context a few turns let the loop take the frame before the next.
  for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Another byte count (another monitor) is sent whole even though it matches nothing.
  frames.publish(frame(64, 64, 1));
  co_await read();
  // An empty slot is skipped.
  frames.publish(nullptr);
  frames.close();
  co_return out;
}

TEST(FrameLoop, SendsChangedTilesOnlyAndEndsSilentlyWhenTheChannelCloses) {
  log::Capture log;
  asio::io_context io;
  auto [tx, rx] = make_watch<std::shared_ptr<const capture::Frame>>();
  auto pipe = transport::make_pipe();
  bool ended = false;
  asio::co_spawn(io, run_loop(rx, std::move(pipe.sender), &ended), asio::detached);
  { auto unused = std::move(rx); }  // the loop's copy is the only receiver
  std::vector<Sent> sent;
  asio::co_spawn(io, drive(tx, *pipe.receiver), [&](std::exception_ptr, std::vector<Sent> s) { sent = std::move(s); });
  io.run();
  EXPECT_EQ(sent, (std::vector<Sent>{{128, 64, 2}, {128, 64, 1}, {64, 64, 1}}));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.lines().empty());
}

TEST(FrameLoop, FailedWriteEndsTheLoopWithTheViewerGone) {
  log::Capture log;
  asio::io_context io;
  auto [tx, rx] = make_watch<std::shared_ptr<const capture::Frame>>();
  auto pipe = transport::make_pipe();
  pipe.receiver.reset();
  tx.publish(frame(64, 64, 7));
  bool ended = false;
  asio::co_spawn(io, run_loop(std::move(rx), std::move(pipe.sender), &ended), asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info rd_server: visor 127.0.0.1:5000 desconectado: " +
                                                  std::string(transport::PIPE_RECEIVER_CLOSED)});
}

}  // namespace
}  // namespace tavix::server
