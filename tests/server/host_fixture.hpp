#pragma once
// A host run loop on 127.0.0.1 in a private data folder, viewers that connect
// to it, and helpers to wait for what the host logs and counts.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "capture/synthetic/synthetic_source.hpp"
#include "server/deployment.hpp"
#include "server/run_host.hpp"
#include "transport/quic/endpoint.hpp"
#include "base/files.hpp"
#include "transport/socket_address.hpp"
#include "viewer/viewer_client.hpp"

namespace tavix::server::testing {

using namespace std::chrono_literals;

// Viewer messages as the injector thread received them.
struct InputRecord {
  // Guards messages: the injector thread appends while the test thread reads through snapshot.
  std::mutex mutex;
  std::vector<transport::InputMsg> messages;

  // Returns a copy taken under the lock, so the test can compare it while the injector keeps
  // appending.
  std::vector<transport::InputMsg> snapshot() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

// Records each message instead of injecting it; every facility made through test_options shares
// the fixture's one InputRecord.
class RecordingInputFacility final : public input::InputFacility {
 public:
  explicit RecordingInputFacility(std::shared_ptr<InputRecord> record) : record_(std::move(record)) {}
  void apply(const transport::InputMsg& msg) override {
    std::lock_guard lock(record_->mutex);
    record_->messages.push_back(msg);
  }

 private:
  std::shared_ptr<InputRecord> record_;
};

// Makes the current directory a fresh folder for the test and goes back after.
class DataFolder {
 public:
  // mkdtemp replaces the XXXXXX with unique characters and creates the folder. The working
  // directory is process-wide, so relative names such as rd-rv-cert.der used by the host and by
  // the tests all land here.
  DataFolder() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavix-server-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  // Restores the old directory before deleting, and passes an error_code so the destructor cannot
  // throw.
  ~DataFolder() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

class HostTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "K7M2QX";

  // The work guard keeps io_.run() from returning while the pool has nothing queued. The threads
  // start in the body, after every member, including folder_, has been constructed.
  HostTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: the host is stopped, the viewer endpoints are released, and then the guard
  // is dropped so run() returns once the remaining work ends. If work is still pending after 20s,
  // the test fails and the pool is forced to stop so the joins cannot hang.
  ~HostTest() override {
    stop_host();
    viewer_endpoints_.clear();
    work_.reset();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!io_.stopped()) {
      ADD_FAILURE() << "work left on the pool after the test";
      io_.stop();
    }
    for (auto& t : threads_) t.join();
  }

  // A keep-alive of 1s is shorter than the 4s idle timeout, so quiet but live connections stay
  // open while dead ones are noticed within seconds.
  static transport::TransportSettings fast_settings() {
    transport::TransportSettings s;
    s.idle_timeout = 4000ms;
    s.keep_alive_outgoing = 1000ms;
    return s;
  }

  // Options with short timers, the synthetic pattern and a recorded injector.
  HostOptions test_options() {
    HostOptions o;
    o.transport = fast_settings();
    o.make_capture_source = [] {
      return Result<std::unique_ptr<capture::CaptureSource>>(std::make_unique<capture::SyntheticSource>());
    };
    // Copies the shared_ptr, so the record lives as long as any facility the host makes.
    o.make_input_facility = [record = input_record_] {
      return std::make_unique<RecordingInputFacility>(record);
    };
    return o;
  }

  static void write_rendezvous_cert() {
    auto cert = builtin_rendezvous_cert();
    ASSERT_TRUE(tavix::write_file("rd-rv-cert.der", cert, false));
  }

  // Starts run_host and waits until its endpoint is bound.
  void start_host(HostOptions options) {
    write_rendezvous_cert();
    // The promise is kept in a shared_ptr because the on_bound copy inside options can outlive
    // this call.
    auto bound = std::make_shared<std::promise<std::shared_ptr<transport::Endpoint>>>();
    auto bound_future = bound->get_future();
    options.on_bound = [bound](const std::shared_ptr<transport::Endpoint>& ep) { bound->set_value(ep); };
    // use_future gives stop_host a future of run_host's Result to wait on.
    host_done_ = asio::co_spawn(io_,
                                run_host("111-222-333", {asio::ip::make_address("127.0.0.1"), 0}, password_,
                                         counter_, std::move(options)),
                                asio::use_future);
    ASSERT_EQ(bound_future.wait_for(30s), std::future_status::ready) << "host never bound its endpoint";
    host_endpoint_ = bound_future.get();
    // The listen port was 0, so this is the real address with the port the system picked.
    host_address_ = host_endpoint_->local_address();
    // run_host has written its certificate into the current folder, and viewers pin to these
    // bytes.
    auto cert = tavix::read_file("rd-host-cert.der");
    ASSERT_TRUE(cert);
    host_cert_ = *cert;
  }

  // Closes the host's endpoint; run_host must then return success.
  void stop_host() {
    // Returns at once when no host was started or it is already stopped, so the destructor can
    // call it unconditionally.
    if (!host_endpoint_) return;
    // Closing the endpoint is what makes run_host return; dropping the reference leaves the host's
    // own references as the only ones.
    host_endpoint_->close();
    host_endpoint_.reset();
    ASSERT_EQ(host_done_.wait_for(30s), std::future_status::ready);
    auto result = host_done_.get();
    // gtest evaluates the streamed chain() only when the expectation fails, that is when result
    // holds an error.
    EXPECT_TRUE(result) << result.error().chain();
  }

  // A client-only endpoint of its own, so each viewer has its own address.
  std::shared_ptr<transport::Endpoint> new_viewer_endpoint() {
    transport::EndpointConfig cfg;
    cfg.settings = fast_settings();
    // Port 0 gives each viewer a distinct port, so the host's log lines tell the viewers apart.
    auto ep = transport::make_endpoint(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, cfg);
    if (!ep) std::abort();
    // Kept alive here until the destructor clears the list after the host has stopped.
    viewer_endpoints_.push_back(*ep);
    return *ep;
  }

  // Runs a coroutine on the pool, failing the test after `limit`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 60s) {
    // The coroutine runs on the pool while the test thread blocks on the future.
    auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      // Returning instead would destroy test locals that the still-running coroutine refers to.
      std::abort();  // the coroutine still refers to the test's state
    }
    return fut.get();
  }

  struct Viewer {
    tools::ViewerConnection conn;
    std::string addr;  // as the host's log lines show it
  };
  Viewer connect_viewer() {
    auto ep = new_viewer_endpoint();
    // This only connects with the pinned host certificate; authentication is left to the test.
    auto conn = run(tools::ViewerConnection::connect(*ep, host_address_, host_cert_));
    if (!conn) {
      ADD_FAILURE() << conn.error().chain();
      std::abort();
    }
    // The address comes from the viewer's own endpoint, formatted as the host formats it in its
    // log lines.
    return Viewer{std::move(*conn), transport::format_socket_address(ep->local_address())};
  }

  // Log lines that mention the text.
  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& line : log_.lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  // Waits until `done` holds; false after `limit`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Reads the counter that run_host shares; the tests show it rising on admission and falling when
  // a session ends.
  std::uint64_t viewers() const { return counter_->load(); }

  // log_ is declared first, so it is destroyed last, after the threads are joined and nothing can
  // still log.
  log::Capture log_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  DataFolder folder_;

  // The same shared state is passed to run_host, so the host checks answers against kPassword.
  std::shared_ptr<PasswordState> password_ = std::make_shared<PasswordState>(kPassword);
  std::shared_ptr<ConnectedCounter> counter_ = std::make_shared<ConnectedCounter>(0);
  std::shared_ptr<InputRecord> input_record_ = std::make_shared<InputRecord>();

  std::future<Result<>> host_done_;
  std::shared_ptr<transport::Endpoint> host_endpoint_;
  asio::ip::udp::endpoint host_address_;
  std::vector<std::uint8_t> host_cert_;
  std::vector<std::shared_ptr<transport::Endpoint>> viewer_endpoints_;
};

}  // namespace tavix::server::testing
