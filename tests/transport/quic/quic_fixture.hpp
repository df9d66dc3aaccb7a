#pragma once
// Shared test fixture: an io_context run by two threads, coroutines driven to
// completion with a deadline, and endpoint pairs on 127.0.0.1.

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "transport/quic/endpoint.hpp"
#include "transport/quic/identity.hpp"

namespace tavix::transport::testing {

class QuicTest : public ::testing::Test {
 protected:
  QuicTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Endpoints close when their last handle goes; the pool then runs out of
  // work by itself. A stuck test is stopped after a while.
  ~QuicTest() override {
    work_.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!io_.stopped()) {
      ADD_FAILURE() << "work left on the pool after the test";
      io_.stop();
    }
    for (auto& t : threads_) t.join();
  }

  // Runs the coroutine on the pool and waits for its result, failing the
  // test when it takes longer than `limit`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();  // the coroutine still references the test's state
    }
    return fut.get();
  }

  // Starts the coroutine on the pool now; wait() collects its result.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }
  template <class T>
  T wait(std::future<T>& fut, std::chrono::seconds limit = std::chrono::seconds(240)) {
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return fut.get();
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  static TransportSettings fast_settings() {
    TransportSettings s;
    s.idle_timeout = std::chrono::milliseconds(5000);
    s.keep_alive_outgoing = std::chrono::milliseconds(1000);
    return s;
  }

  static asio::ip::udp::endpoint loopback() {
    return {asio::ip::make_address("127.0.0.1"), 0};
  }

  std::shared_ptr<Endpoint> server_endpoint(const HostIdentity& id,
                                            TransportSettings s = fast_settings()) {
    EndpointConfig cfg;
    cfg.server_identity = id;
    cfg.settings = s;
    auto ep = make_endpoint(io_.get_executor(), loopback(), cfg);
    EXPECT_TRUE(ep) << ep.error().chain();
    return *ep;
  }

  std::shared_ptr<Endpoint> client_endpoint(const std::vector<std::uint8_t>& trusted,
                                            TransportSettings s = fast_settings()) {
    EndpointConfig cfg;
    cfg.trusted_cert_der = trusted;
    cfg.settings = s;
    auto ep = make_endpoint(io_.get_executor(), loopback(), cfg);
    EXPECT_TRUE(ep) << ep.error().chain();
    return *ep;
  }

  // The next incoming connection, handshake done. (A plain coroutine, not a
  // lambda: g++ 12 mishandles captures of coroutine lambdas given to co_spawn.)
  static asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept_one(
      std::shared_ptr<Endpoint> server) {
    auto inc = co_await server->accept();
    if (!inc) co_return fail("endpoint closed");
    co_return co_await (*inc)->handshake();
  }

  // A connected pair: the client's connection and the server's.
  struct Pair {
    std::shared_ptr<QuicConnection> client, server;
  };
  asio::awaitable<Pair> connect_pair(std::shared_ptr<Endpoint> server,
                                     std::shared_ptr<Endpoint> client) {
    auto c = co_await client->connect(server->local_address());
    auto s = co_await accept_one(server);
    EXPECT_TRUE(c) << (c ? "" : c.error().chain());
    EXPECT_TRUE(s) << (s ? "" : s.error().chain());
    co_return Pair{c ? *c : nullptr, s ? *s : nullptr};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A server and a client endpoint on loopback with one connection between them.
class ConnectedPairTest : public QuicTest {
 protected:
  void SetUp() override {
    auto id = generate_identity();
    ASSERT_TRUE(id) << id.error().chain();
    identity_ = *id;
    server_ = server_endpoint(identity_);
    client_ = client_endpoint(identity_.cert_der);
    pair_ = run(connect_pair(server_, client_));
    ASSERT_TRUE(pair_.client && pair_.server);
  }
  HostIdentity identity_;
  std::shared_ptr<Endpoint> server_, client_;
  Pair pair_;
};

}  // namespace tavix::transport::testing
