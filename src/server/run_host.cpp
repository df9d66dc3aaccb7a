/*
 * Starts hosting. It loads the rendezvous certificate, builds the QUIC endpoint, saves its
 * certificate, and starts the capture thread and input injector. It then spawns one detached task
 * per incoming connection until accept stops yielding. Every session gets a copy of one
 * SessionKit, so all sessions share the frame watch, input queue, password, counter and capture
 * command queue. Every setup failure after the endpoint exists closes the endpoint before
 * returning.
 */
#include "server/run_host.hpp"

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "server/host_id.hpp"
#include "server/session.hpp"
#include "base/files.hpp"
#include "transport/socket_address.hpp"

namespace tavix::server {
namespace {

// One incoming attempt: the handshake, then the session.
asio::awaitable<void> connection_task(std::unique_ptr<transport::Incoming> incoming, SessionKit kit) {
  // The peer address is read before the handshake because `incoming` is released right after it.
  const auto peer = incoming->peer_address();
  auto conn = co_await incoming->handshake();
  // The attempt object is dropped once the handshake ends, so it is not held for the whole
  // session.
  incoming.reset();
  if (!conn) {
    log::server().warn("conexión rechazada: {}", conn.error().message());
    co_return;
  }
  co_await run_session(std::move(*conn), peer, std::move(kit));
}

// A thread the system refused leaves the host unable to serve anyone.
Error fatal(Error error) {
  // Prints the whole error chain to stderr and also returns the error, so a failed thread start is
  // visible even if the caller's result goes unseen.
  std::fprintf(stderr, "fatal: %s\n", error.chain().c_str());
  return error;
}

}  // namespace

asio::awaitable<Result<>> run_host(std::string host_id, asio::ip::udp::endpoint listen,
                                   std::shared_ptr<PasswordState> password,
                                   std::shared_ptr<ConnectedCounter> counter, HostOptions options) {
  auto& log = log::server();
  auto rv_cert = read_file("rd-rv-cert.der");
  if (!rv_cert) {
    co_return fail(fmt::format("falta rd-rv-cert.der; cópialo del VPS a esta carpeta ({})", rv_cert.error().message()));
  }

  auto ex = co_await asio::this_coro::executor;
  auto built = transport::make_host_endpoint(ex, listen, *rv_cert, options.transport);
  if (!built) co_return fail(built.error());
  auto endpoint = std::move(built->endpoint);
  auto host_cert = std::move(built->host_cert_der);
  // The host certificate must be saved before anything else starts; if the write fails, the
  // endpoint is closed and hosting does not start.
  if (auto written = write_file("rd-host-cert.der", host_cert, false); !written) {
    endpoint->close();
    co_return fail(written.error());
  }

  log.info("anfitrión QUIC en {}; esperando al visor…", transport::format_socket_address(listen));
  std::string display_name = computer_name();
  log.info("Tu ID: {}  ({})", host_id, display_name);

  // One watch carries the latest captured frame to every session, and the command queue lets
  // sessions steer the capture thread.
  auto [frame_sender, frame_receiver] = make_watch<std::shared_ptr<const capture::Frame>>();
  auto [command_sender, command_receiver] = make_queue<CaptureCommand>();
  if (auto started = start_capture_thread(std::move(command_receiver), std::move(frame_sender),
                                          std::move(options.make_capture_source));
      !started) {
    endpoint->close();
    co_return fail(fatal(started.error()));
  }
  auto input = input::spawn_injector(std::move(options.make_input_facility));
  if (!input) {
    endpoint->close();
    co_return fail(fatal(input.error()));
  }

  SessionKit kit{
      .frames = std::move(frame_receiver),
      .input = std::move(*input),
      .password = std::move(password),
      .counter = std::move(counter),
      .capture_commands = std::move(command_sender),
      .challenge_random = std::move(options.challenge_random),
      .start_file_service = std::move(options.start_file_service),
  };

  if (options.start_rendezvous) {
    // The rendezvous task gets the same kit as the sessions.
    options.start_rendezvous(RendezvousContext{
        .endpoint = endpoint, .host_id = host_id, .display_name = display_name, .host_cert_der = host_cert, .kit = kit});
  }

  if (options.on_bound) options.on_bound(endpoint);
  // The loop ends when accept yields nothing, which is how the endpoint's closing ends run_host
  // with success.
  while (auto incoming = co_await endpoint->accept()) {
    // Each connection runs detached on the same executor, so run_host never waits for a session to
    // finish.
    asio::co_spawn(ex, connection_task(std::move(*incoming), kit), asio::detached);
  }
  co_return Result<>{};
}

}  // namespace tavix::server
