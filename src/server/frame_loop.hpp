#pragma once
// One session's share of the frame pipeline: the newest frame's changed tiles
// as frame messages on the host stream.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "server/session_kit.hpp"
#include "transport/stream.hpp"

namespace tavix::server {

// Returns when a frame cannot be written (logged as the viewer leaving) or
// when the frame channel is closed (not logged).
asio::awaitable<void> frame_loop(FrameReceiver& frames, transport::SendStream& host,
                                 asio::ip::udp::endpoint peer);

}  // namespace tavix::server
