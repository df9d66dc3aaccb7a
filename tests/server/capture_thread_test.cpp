// The capture thread against a scripted source: commands before each frame,
// failures, and the end when nobody can see a frame any more.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/capture_thread.hpp"
#include "transport/run_coro.hpp"

namespace tavix::server {
namespace {

using namespace std::chrono_literals;

// Two monitors; index 2 and above do not exist. Gives `frames` small frames,
// then fails (or never fails when frames is negative).
class ScriptedSource final : public capture::CaptureSource {
 public:
  explicit ScriptedSource(int frames, std::vector<std::string>* calls) : left_(frames), calls_(calls) {}
  Result<std::optional<capture::Frame>> next_frame() override {
    if (left_ == 0) return fail(Error("pantalla perdida", Error("dispositivo quitado")));
    if (left_ > 0) --left_;
    if (calls_) calls_->push_back("next_frame");
    ++produced_;
    // Every other call has nothing new, as a real screen often does.
    if (produced_ % 2 == 0) return std::optional<capture::Frame>();
    return std::optional<capture::Frame>(capture::Frame{std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(produced_)), 2, 2});
  }
  Result<std::vector<capture::MonitorInfo>> monitors() override {
    if (calls_) calls_->push_back("monitors");
    return std::vector<capture::MonitorInfo>{{0, 1920, 1080, true}, {1, 1280, 1024, false}};
  }
  Result<> set_monitor(std::uint32_t index) override {
    if (calls_) calls_->push_back("set_monitor " + std::to_string(index));
    if (index >= 2) return fail(Error("monitor inexistente", Error("índice fuera de rango")));
    return {};
  }

 private:
  int left_;
  std::vector<std::string>* calls_;
  int produced_ = 0;
};

// Runs the thread body to its end, failing the test if it does not end.
void run_to_end(QueueReceiver<CaptureCommand> commands, FrameSender frames, CaptureSourceFactory factory) {
  auto done = std::async(std::launch::async, [&] { capture_thread_main(std::move(commands), std::move(frames), factory); });
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the capture thread did not end";
    std::abort();
  }
}

TEST(CaptureThread, RunsWaitingCommandsBeforeCapturingAndEndsOnSourceError) {
  log::Capture log;
  std::vector<std::string> calls;
  auto [cmd_tx, cmd_rx] = make_queue<CaptureCommand>();
  auto [frame_tx, frame_rx] = make_watch<std::shared_ptr<const capture::Frame>>();
  auto [reply_tx, reply_rx] = make_oneshot<std::vector<capture::MonitorInfo>>();
  cmd_tx.send(QueryMonitors{std::move(reply_tx)});
  cmd_tx.send(SwitchMonitor{1});
  cmd_tx.send(SwitchMonitor{5});

  run_to_end(std::move(cmd_rx), std::move(frame_tx), [&] {
    return Result<std::unique_ptr<capture::CaptureSource>>(std::make_unique<ScriptedSource>(4, &calls));
  });

  EXPECT_EQ(calls, (std::vector<std::string>{"monitors", "set_monitor 1", "set_monitor 5", "next_frame", "next_frame",
                                             "next_frame", "next_frame"}));
  auto monitors = testing::run_coro(reply_rx.recv());
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->size(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info rd_server: captura cambiada al monitor 1",
                             "error rd_server: set_monitor(5) falló: monitor inexistente: índice fuera de rango",
                             "error rd_server: error de captura: pantalla perdida: dispositivo quitado",
                         }));

  // Two frames were published (the empty calls publish nothing); the newest stays
  // readable and the channel is closed after it.
  auto last = frame_rx.borrow_and_mark_seen();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, std::vector<std::uint8_t>(16, 3));
  EXPECT_FALSE(testing::run_coro(frame_rx.changed()));
}

TEST(CaptureThread, SourceThatCannotStartClosesTheChannel) {
  log::Capture log;
  auto [cmd_tx, cmd_rx] = make_queue<CaptureCommand>();
  auto [frame_tx, frame_rx] = make_watch<std::shared_ptr<const capture::Frame>>();
  run_to_end(std::move(cmd_rx), std::move(frame_tx), [] {
    return Result<std::unique_ptr<capture::CaptureSource>>(fail(Error("sin pantalla", Error("sin servidor"))));
  });
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error rd_server: no se pudo iniciar la captura: sin pantalla: sin servidor"});
  EXPECT_FALSE(testing::run_coro(frame_rx.changed()));
}

TEST(CaptureThread, EndsSilentlyOnceNoReceiverIsLeft) {
  log::Capture log;
  auto [cmd_tx, cmd_rx] = make_queue<CaptureCommand>();
  auto [frame_tx, frame_rx] = make_watch<std::shared_ptr<const capture::Frame>>();
  { auto gone = std::move(frame_rx); }
  // The source never fails: only the missing receivers can end the thread.
  run_to_end(std::move(cmd_rx), std::move(frame_tx), [] {
    return Result<std::unique_ptr<capture::CaptureSource>>(std::make_unique<ScriptedSource>(-1, nullptr));
  });
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tavix::server
