// tavix-host-headless: runs the host's run loop as the product's host thread
// does, without a window, in a data folder given on the command line. Prints
// one JSON line with the bound port, the host ID and the password, then logs
// as the product does. SIGINT or SIGTERM closes the endpoint and ends it.

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "asistencia/password.hpp"
#include "base/log.hpp"
#include "host/host_announcement.hpp"
#include "host/host_options.hpp"
#include "server/deployment.hpp"
#include "server/host_id.hpp"
#include "server/run_host.hpp"
#include "base/files.hpp"

namespace {

constexpr int kWorkerThreads = 2;

// As start-up does: the data folder exists, holds the rendezvous certificate
// and is the current directory.
tavix::Result<> prepare_data_dir(const tavix::tools::HostToolOptions& opts) {
  std::error_code ec;
  std::filesystem::create_directories(opts.data_dir, ec);
  if (ec) return tavix::fail(fmt::format("no se pudo crear {}: {}", opts.data_dir, ec.message()));
  std::vector<std::uint8_t> cert;
  if (opts.rendezvous_cert) {
    auto read = tavix::read_file(*opts.rendezvous_cert);
    if (!read) return tavix::fail(read.error().context(fmt::format("no se pudo leer {}", *opts.rendezvous_cert)));
    cert = std::move(*read);
  } else {
    auto builtin = tavix::server::builtin_rendezvous_cert();
    cert.assign(builtin.begin(), builtin.end());
  }
  auto target = std::filesystem::path(opts.data_dir) / "rd-rv-cert.der";
  if (auto written = tavix::write_file(target, cert, false); !written) {
    return tavix::fail(written.error().context("no se pudo escribir rd-rv-cert.der"));
  }
  std::filesystem::current_path(opts.data_dir, ec);
  if (ec) return tavix::fail(fmt::format("no se pudo entrar en {}: {}", opts.data_dir, ec.message()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavix;
  auto opts = tools::parse_host_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    fmt::print(stderr, "tavix-host-headless: {}\n{}\n", opts.error().chain(), tools::HOST_USAGE);
    return 2;
  }
  if (auto prepared = prepare_data_dir(*opts); !prepared) {
    fmt::print(stderr, "tavix-host-headless: {}\n", prepared.error().chain());
    return 1;
  }
  (void)log::install();

  std::string password;
  if (opts->password) {
    password = *opts->password;
  } else {
    auto drawn = asistencia::generate_password();
    if (!drawn) {
      fmt::print(stderr, "tavix-host-headless: {}\n", drawn.error().chain());
      return 1;
    }
    password = std::move(*drawn);
  }
  const std::string host_id = server::load_or_create_id("asistencia-id.txt");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkerThreads; ++i) workers.emplace_back([&io] { io.run(); });

  // The endpoint, once bound, so that a signal can close it.
  std::mutex endpoint_mutex;
  std::weak_ptr<transport::Endpoint> bound;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& ec, int) {
    if (ec) return;
    std::lock_guard lock(endpoint_mutex);
    if (auto ep = bound.lock()) ep->close();
  });

  server::HostOptions host_options;
  host_options.on_bound = [&](const std::shared_ptr<transport::Endpoint>& ep) {
    {
      std::lock_guard lock(endpoint_mutex);
      bound = ep;
    }
    std::puts(tools::host_announcement(ep->local_address().port(), host_id, password).c_str());
    std::fflush(stdout);
  };

  auto done = asio::co_spawn(io,
                             server::run_host(host_id, opts->listen, std::make_shared<server::PasswordState>(password),
                                              std::make_shared<server::ConnectedCounter>(0), std::move(host_options)),
                             asio::use_future);
  auto result = done.get();
  int status = 0;
  if (!result) {
    log::asistencia().error("host de asistencia terminó: {}", result.error().chain());
    status = 1;
  }
  signals.cancel();
  work.reset();
  io.stop();  // sessions still running end with the process, as in the product
  for (auto& t : workers) t.join();
  return status;
}
