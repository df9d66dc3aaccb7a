/*
 * Runs one viewer session as a coroutine on a single strand: it connects with the host
 * certificate, answers the password challenge, then receives frames until a count, a deadline or
 * an error ends the loop, filling a ViewerReport. Each deadline is a detached coroutine waiting on
 * a steady timer that closes the connection when due. A Guard owns that timer, cancels it when
 * destroyed, and shares a fired flag that lets the frame loop tell a deadline close from a real
 * failure. report_json turns the report into JSON with derived rates.
 */
#include "viewer/viewer_run.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "viewer/viewer_client.hpp"

namespace tavix::tools {
namespace {

using Clock = std::chrono::steady_clock;

// How long a refused or failed viewer waits for the host's close to learn its reason.
constexpr auto CLOSE_WAIT = std::chrono::seconds(3);

// Closes the connection when the timer expires; a cancelled timer does nothing.
asio::awaitable<void> close_when_due(std::shared_ptr<asio::steady_timer> timer,
                                     std::shared_ptr<transport::Connection> conn,
                                     std::shared_ptr<std::atomic<bool>> fired) {
  asio::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled wait, as when a Guard is destroyed before the deadline, returns here without
  // touching the connection.
  if (ec) co_return;
  fired->store(true);
  conn->close(0, "");
}

struct Guard {
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  // Cancelling does not free the timer, because the waiting coroutine holds its own shared_ptr to
  // it and wakes with an error.
  ~Guard() { timer->cancel(); }
};

// Arms a timer that closes the connection after `after`.
asio::awaitable<std::unique_ptr<Guard>> arm_close(std::shared_ptr<transport::Connection> conn,
                                                  Clock::duration after) {
  auto ex = co_await asio::this_coro::executor;
  auto guard = std::make_unique<Guard>();
  guard->timer = std::make_shared<asio::steady_timer>(ex, after);
  asio::co_spawn(ex, close_when_due(guard->timer, std::move(conn), guard->fired), asio::detached);
  co_return guard;
}

// Records how the host closed the connection, waiting for the close a little
// while; a connection still open after that is closed by the viewer.
asio::awaitable<void> note_close(ViewerConnection& viewer, std::shared_ptr<transport::Connection> conn,
                                 ViewerReport& report) {
  // The guard lives until note_close returns, so if closed() completes within CLOSE_WAIT the timer
  // is cancelled; otherwise the timer closes the connection itself.
  auto guard = co_await arm_close(conn, CLOSE_WAIT);
  transport::CloseInfo info = co_await viewer.closed();
  if (info.by_peer) {
    report.closed_by_host = true;
    report.close_code = info.code;
    report.close_reason = info.reason;
  }
}

asio::awaitable<ViewerReport> run_on_strand(transport::Endpoint& ep, const ViewerOptions& opts,
                                            std::vector<std::uint8_t> host_cert_der) {
  ViewerReport report;
  auto connected = co_await ViewerConnection::connect(ep, opts.host, std::move(host_cert_der));
  if (!connected) {
    report.error = connected.error().chain();
    co_return report;
  }
  ViewerConnection viewer = std::move(*connected);
  std::shared_ptr<transport::Connection> conn = viewer.shared_connection();

  // Starts as a failure, and each handshake step replaces it either with its own error or, once
  // the answer is sent, with the host's verdict byte.
  Result<std::uint8_t> verdict = fail("sin veredicto");
  if (auto challenge = co_await viewer.read_challenge(); !challenge) {
    verdict = fail(std::move(challenge.error()));
  } else if (auto sent = co_await viewer.send_answer(answer_for(*challenge, opts.password)); !sent) {
    verdict = fail(std::move(sent.error()));
  } else {
    verdict = co_await viewer.read_verdict();
  }
  if (!verdict) {
    report.error = verdict.error().chain();
    co_await note_close(viewer, conn, report);
    co_return report;
  }
  report.verdict = *verdict;
  // Only verdict 1 means the password was accepted; any other byte stays recorded in the report.
  if (*verdict != 1) {
    report.error = "contraseña rechazada por el host";
    co_await note_close(viewer, conn, report);
    co_return report;
  }

  const auto start = Clock::now();
  std::unique_ptr<Guard> deadline;
  if (opts.seconds)
    deadline = co_await arm_close(conn, std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(*opts.seconds)));
  auto last = start;
  while (!opts.frames || report.frames < *opts.frames) {
    auto frame = co_await viewer.receive_frame();
    if (!frame) {
      // Once the deadline has fired, the receive error comes from the viewer's own close, so the
      // loop ends without recording a failure.
      if (deadline && deadline->fired->load()) break;  // time is up: the viewer closed
      report.error = frame.error().chain();
      break;
    }
    last = Clock::now();
    report.frames += 1;
    // Each frame counts its payload plus a 12-byte header, so a 1000-byte payload adds 1012.
    report.bytes += 12 + frame->payload_bytes;
  }
  // With --seconds the run lasted that long; with --frames alone, until the last frame.
  report.seconds = std::chrono::duration<double>((deadline && deadline->fired->load() ? Clock::now() : last) - start)
                       .count();
  report.width = viewer.width();
  report.height = viewer.height();
  report.image = viewer.image();
  // Dropping the guard cancels a timer that has not fired, so it cannot close the connection
  // during note_close.
  deadline.reset();
  if (report.error) {
    co_await note_close(viewer, conn, report);
  } else {
    viewer.close();
  }
  co_return report;
}

}  // namespace

asio::awaitable<ViewerReport> run_viewer(transport::Endpoint& ep, const ViewerOptions& opts,
                                         std::vector<std::uint8_t> host_cert_der) {
  // One strand for the whole run: the deadline timer and the frame loop never race.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Awaiting the spawned coroutine lets the caller wait for the report while every step runs on
  // the strand.
  co_return co_await asio::co_spawn(strand, run_on_strand(ep, opts, std::move(host_cert_der)),
                                    asio::use_awaitable);
}

nlohmann::json report_json(const ViewerReport& report) {
  nlohmann::json j;
  j["verdict"] = report.verdict ? nlohmann::json(int{*report.verdict}) : nlohmann::json(nullptr);
  if (report.closed_by_host) {
    j["close_code"] = report.close_code;
    j["close_reason"] = report.close_reason;
  }
  j["frames"] = report.frames;
  j["bytes"] = report.bytes;
  j["seconds"] = report.seconds;
  // Rates are computed only when seconds is positive, avoiding a division by zero; 300 frames and
  // 60,000,000 bytes over 5 seconds give 60 frames and 12 megabytes per second.
  j["frames_per_second"] = report.seconds > 0 ? static_cast<double>(report.frames) / report.seconds : 0.0;
  j["megabytes_per_second"] =
      report.seconds > 0 ? static_cast<double>(report.bytes) / 1e6 / report.seconds : 0.0;
  j["width"] = report.width;
  j["height"] = report.height;
  if (report.error) j["error"] = *report.error;
  return j;
}

}  // namespace tavix::tools
