#pragma once
// The host's main task: builds the endpoint, starts what serves every viewer
// and accepts connections until the endpoint is closed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "server/capture_thread.hpp"
#include "server/input/injector.hpp"
#include "server/password_state.hpp"
#include "server/session_kit.hpp"
#include "transport/quic/endpoint.hpp"

namespace tavix::server {

// What the rendezvous task is handed when the run loop starts it.
struct RendezvousContext {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::string host_id;
  std::string display_name;
  std::vector<std::uint8_t> host_cert_der;
  SessionKit kit;  // only passed on to the relay path
};

// Starts the rendezvous task on its own, without being awaited.
using RendezvousStarter = std::function<void(RendezvousContext)>;

// How the run loop is put together. The defaults are the product's; tests
// shorten timers, pick the capture source and watch the endpoint.
struct HostOptions {
  transport::TransportSettings transport{};
  CaptureSourceFactory make_capture_source = [] { return capture::make_capture_source(); };
  input::InputFacilityFactory make_input_facility = [] {
    return std::make_unique<input::NullInputFacility>();
  };
  RandomFill challenge_random;  // empty: the system's secure random source
  // Empty: the host is not registered anywhere yet and is reachable only by
  // its address; the rendezvous task fills this in.
  RendezvousStarter start_rendezvous;
  FileServiceStarter start_file_service;  // empty: no file service (see SessionKit)
  // Told the endpoint once everything is started and connections are about
  // to be accepted (its local address tells the bound port).
  std::function<void(const std::shared_ptr<transport::Endpoint>&)> on_bound;
};

// Works on the files of the current directory (the data folder). Returns
// success once the endpoint is closed, or the error that kept hosting from
// starting.
asio::awaitable<Result<>> run_host(std::string host_id, asio::ip::udp::endpoint listen,
                                   std::shared_ptr<PasswordState> password,
                                   std::shared_ptr<ConnectedCounter> counter, HostOptions options = {});

}  // namespace tavix::server
