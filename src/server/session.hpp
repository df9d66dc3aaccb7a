#pragma once
// Everything the host does for one viewer connection.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/queue.hpp"
#include "server/session_kit.hpp"
#include "transport/connection.hpp"
#include "transport/session_messages.hpp"

namespace tavix::server {

// Authenticates the viewer, then serves it frames until one cannot be sent or
// the frame channel closes; counts the viewer as connected in between.
// Failures end the session and are logged, never returned.
asio::awaitable<void> run_session(std::shared_ptr<transport::Connection> conn, asio::ip::udp::endpoint peer,
                                  SessionKit kit);

// Decodes the viewer's messages and posts them to the injector until the
// stream fails or a message cannot be decoded; neither is logged. Holds the
// connection while it runs.
asio::awaitable<void> read_viewer_messages(std::shared_ptr<transport::Connection> conn,
                                           std::unique_ptr<transport::RecvStream> viewer,
                                           QueueSender<transport::InputMsg> input);

}  // namespace tavix::server
