/*
 * Runs one viewer's session. Authentication comes first. Then two parts run on the same executor:
 * a detached reader that posts decoded input to the injector, and the frame loop that this
 * coroutine awaits. The connected counter goes up only after authentication succeeds and goes down
 * when the frame loop returns.
 */
#include "server/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "server/authentication.hpp"
#include "server/frame_loop.hpp"
#include "transport/socket_address.hpp"

namespace tavix::server {

asio::awaitable<void> read_viewer_messages(std::shared_ptr<transport::Connection> conn,
                                           std::unique_ptr<transport::RecvStream> viewer,
                                           QueueSender<transport::InputMsg> input) {
  (void)conn;  // kept so that the connection stays open while input may come
  for (;;) {
    auto msg = co_await transport::read_viewer_message(*viewer);
    // Any read or decode failure ends the reader silently; the frame loop keeps running on its
    // own.
    if (!msg) co_return;
    // A stopped injector drops the message; reading goes on regardless.
    (void)input.send(std::move(*msg));
  }
}

asio::awaitable<void> run_session(std::shared_ptr<transport::Connection> conn, asio::ip::udp::endpoint peer,
                                  SessionKit kit) {
  log::server().info("visor conectado: {}", transport::format_socket_address(peer));

  auto streams = co_await authenticate_viewer(*conn, peer, *kit.password, kit.challenge_random);
  // A failed authentication returns before the counter is touched, so it never needs undoing.
  if (!streams) co_return;

  kit.counter->fetch_add(1);
  if (kit.start_file_service) kit.start_file_service(conn, kit.capture_commands);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_viewer_messages(conn, std::move(streams->viewer), kit.input), asio::detached);

  co_await frame_loop(kit.frames, *streams->host, peer);
  // The detached reader may still be running when the count drops; it holds its own reference to
  // the connection.
  kit.counter->fetch_sub(1);
}

}  // namespace tavix::server
