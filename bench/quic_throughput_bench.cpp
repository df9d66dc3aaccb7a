// Loopback throughput of the QUIC endpoint: 1 GiB one way on one
// bidirectional stream, and the same spread over 8 streams at once. Both
// endpoints live in this process, so the CPU figure covers sender and
// receiver together.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "transport/quic/endpoint.hpp"

namespace {

using namespace tavix;
using namespace tavix::transport;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// User plus system CPU of the whole process. Both endpoints and both io threads run here, so
// sender and receiver are counted together.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Writes the total in 256 KiB blocks of one fixed byte, the last block cut to what remains (1 GiB
// is 4096 blocks; an eighth of it, 512), then finishes the stream. A failed write or finish gives
// false.
asio::awaitable<bool> send_bytes(std::shared_ptr<SendStream> out, std::size_t total) {
  std::vector<std::uint8_t> block(256 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    std::size_t n = std::min(block.size(), total - sent);
    if (!co_await out->write_all(std::span(block.data(), n))) co_return false;
  }
  co_return static_cast<bool>(co_await out->finish());
}

asio::awaitable<bool> receive_bytes(std::shared_ptr<RecvStream> in, std::size_t total) {
  std::vector<std::uint8_t> block(256 * 1024);
  // Reads exactly the byte count the sender writes; the end of the stream after it is not awaited.
  for (std::size_t got = 0; got < total; got += block.size()) {
    std::size_t n = std::min(block.size(), total - got);
    if (!co_await in->read_exact(std::span(block.data(), n))) co_return false;
  }
  co_return true;
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept_one(std::shared_ptr<Endpoint> ep) {
  auto inc = co_await ep->accept();
  if (!inc) co_return fail("cerrado");
  co_return co_await (*inc)->handshake();
}

void run_transfer(benchmark::State& state, int streams) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Two threads run the context, and the work guard keeps them alive while idle. This thread only
  // blocks on futures from co_spawn, so it runs no handlers itself.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  // A fresh identity each run: the server presents it and the client trusts exactly its
  // certificate. Port 0 lets the system choose, and local_address reports the port in use.
  auto id = generate_identity();
  EndpointConfig server_cfg;
  server_cfg.server_identity = *id;
  EndpointConfig client_cfg;
  client_cfg.trusted_cert_der = id->cert_der;
  const asio::ip::udp::endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
  auto server = *make_endpoint(io.get_executor(), lo, server_cfg);
  auto client = *make_endpoint(io.get_executor(), lo, client_cfg);
  auto c = asio::co_spawn(io, client->connect(server->local_address()), asio::use_future).get();
  auto s = asio::co_spawn(io, accept_one(server), asio::use_future).get();
  if (!c || !s) {
    state.SkipWithError("no connection");
  } else {
    for (auto _ : state) {
      const double cpu0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      // One GiB is split evenly: 1 stream takes 1,073,741,824 bytes and 8 take 134,217,728 each,
      // with nothing lost to rounding.
      const std::size_t share = kGiB / static_cast<std::size_t>(streams);
      std::vector<std::future<bool>> parts;
      for (int i = 0; i < streams; ++i) {
        auto bidi = asio::co_spawn(io, (*c)->open_bidi(), asio::use_future).get();
        if (!bidi) break;
        parts.push_back(asio::co_spawn(io, send_bytes(std::move(bidi->send), share), asio::use_future));
        auto peer = asio::co_spawn(io, (*s)->accept_bidi(), asio::use_future).get();
        if (!peer) break;
        parts.push_back(asio::co_spawn(io, receive_bytes(std::move(peer->recv), share), asio::use_future));
      }
      // A break in the loop above leaves fewer than two futures per stream, which marks the run
      // failed.
      bool ok = parts.size() == 2 * static_cast<std::size_t>(streams);
      // p.get() comes first so every transfer is waited for, even after one has failed.
      for (auto& p : parts) ok = p.get() && ok;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = cpu_seconds() - cpu0;
      if (!ok) state.SkipWithError("transfer failed");
      state.SetIterationTime(wall);
      // Measured in 10^6 bytes per second, so 1 GiB in 2 s is about 536.9 MB/s. The CPU figure is
      // per GiB because one iteration moves exactly 1 GiB.
      state.counters["MB_per_s"] = static_cast<double>(kGiB) / 1e6 / wall;
      state.counters["cpu_s_per_GiB"] = cpu;
    }
  }
  // Connections are dropped before the endpoints. The guard is released last, so the io threads
  // run out of work and can be joined.
  c = fail("");
  s = fail("");
  server.reset();
  client.reset();
  work.reset();
  for (auto& t : threads) t.join();
}

void BM_OneStreamOneGiB(benchmark::State& state) { run_transfer(state, 1); }
void BM_EightStreamsOneGiB(benchmark::State& state) { run_transfer(state, 8); }

BENCHMARK(BM_OneStreamOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightStreamsOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
