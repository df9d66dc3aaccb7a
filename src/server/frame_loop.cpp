/*
 * Streams one viewer's frames. It waits on the frame watch channel, takes the newest frame and
 * encodes it against the previous one. It then writes the message on the host stream and logs a
 * compression figure every 60 sent frames. The loop ends when the channel closes or a write fails.
 */
#include "server/frame_loop.hpp"

#include <optional>
#include <span>

#include "base/log.hpp"
#include "transport/frame_encoder.hpp"
#include "transport/session_messages.hpp"
#include "transport/socket_address.hpp"

namespace tavix::server {

namespace {
constexpr std::uint64_t kFramesPerReport = 60;
}

asio::awaitable<void> frame_loop(FrameReceiver& frames, transport::SendStream& host,
                                 asio::ip::udp::endpoint peer) {
  std::shared_ptr<const capture::Frame> previous;
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> payload;  // reused from frame to frame
  while (co_await frames.changed()) {
    // Frames published while this session was busy were replaced: only the
    // newest is compared against what the viewer has.
    std::shared_ptr<const capture::Frame> current = frames.borrow_and_mark_seen();
    if (!current) continue;

    std::optional<std::span<const std::uint8_t>> before;
    // The previous frame serves as a base only when its byte size matches; after a switch from
    // 1280x720 (3686400 bytes) to another size, none is passed.
    if (previous && previous->data.size() == current->data.size()) before = previous->data;
    if (transport::encode_frame_into(before, current->data, current->width, current->height, payload)) {
      auto written = co_await transport::write_frame_message(host, current->width, current->height, payload);
      if (!written) {
        log::server().info("visor {} desconectado: {}", transport::format_socket_address(peer),
                           written.error().message());
        co_return;
      }
      // Only written frames are counted; for example, 3686400 raw bytes and a 36864-byte payload
      // log 100.0x.
      if (++sent % kFramesPerReport == 0) {
        const auto raw = current->data.size();
        log::server().info("{}: {} → {} bytes/fotograma ({:.1f}x)", transport::format_socket_address(peer), raw,
                           payload.size(), static_cast<double>(raw) / static_cast<double>(payload.size()));
      }
    }
    // The current frame becomes the base for the next comparison, whether or not a message was
    // written.
    previous = std::move(current);
  }
}

}  // namespace tavix::server
