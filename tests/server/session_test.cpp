// A real host run loop on loopback and real viewers: admission, frames,
// input, leaving, and the end of capture.

#include <atomic>
#include <cstdio>
#include <regex>

#include "host_fixture.hpp"

namespace tavix::server::testing {
namespace {

// True when the image is exactly the synthetic pattern for some counter t
// (the pattern's blue at (0, 0) is t mod 256, and only t mod 256 matters).
bool is_synthetic_pattern(const tools::ViewerConnection& v) {
  const auto& image = v.image();
  if (image.empty() || v.width() != capture::SyntheticSource::width ||
      v.height() != capture::SyntheticSource::height)
    return false;
  // Redraws the pattern with the counter taken from the first byte, then compares the whole
  // buffer.
  std::vector<std::uint8_t> expected(image.size());
  capture::draw_synthetic_pattern(expected, v.width(), v.height(), image[0]);
  return expected == image;
}

using SessionTest = HostTest;

TEST_F(SessionTest, AdmittedViewerIsCountedAndReceivesThePattern) {
  start_host(test_options());
  auto v = connect_viewer();
  auto admitted = run(v.conn.authenticate(kPassword));
  ASSERT_TRUE(admitted) << admitted.error().chain();
  EXPECT_TRUE(log_.contains("info rd_server: visor conectado: " + v.addr));
  EXPECT_TRUE(eventually([&] { return log_.contains("info rd_server: visor " + v.addr + " autenticado"); }));
  EXPECT_TRUE(eventually([&] { return viewers() == 1; }));

  auto first = run(v.conn.receive_frame());
  ASSERT_TRUE(first) << first.error().chain();
  // The first frame of a session has every tile of the 1280x720 image: 20 x 12.
  EXPECT_EQ(first->tiles, 240u);
  EXPECT_TRUE(is_synthetic_pattern(v.conn));

  // Sixty frame messages make one report line with the compression ratio.
  for (int i = 1; i < 60; ++i) {
    auto frame = run(v.conn.receive_frame());
    ASSERT_TRUE(frame) << frame.error().chain();
  }
  EXPECT_TRUE(is_synthetic_pattern(v.conn));
  ASSERT_TRUE(eventually([&] { return log_.count("bytes/fotograma") == 1; }));
  const auto report = lines_with("bytes/fotograma").front();
  std::smatch m;
  // 3686400 is 1280 x 720 x 4, the raw bytes per frame; group 2 is the bytes actually sent per
  // frame, and group 3 is the ratio.
  ASSERT_TRUE(std::regex_match(report, m, std::regex("info rd_server: (.*): 3686400 → (\\d+) bytes/fotograma \\((.*)x\\)")))
      << report;
  EXPECT_EQ(m[1].str(), v.addr);
  char ratio[32];
  // Recomputes the ratio to one decimal; for example, 368640 sent bytes gives 3686400 / 368640 =
  // "10.0".
  std::snprintf(ratio, sizeof ratio, "%.1f", 3686400.0 / std::stod(m[2].str()));
  EXPECT_EQ(m[3].str(), ratio);
}

enum class BadAnswer { wrong_password, lower_case_password, replayed_from_other_connection };

class RefusalTest : public HostTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(RefusalTest, RefusedViewerIsClosedWithAuthAndGetsNothing) {
  start_host(test_options());
  // Set only in the replay case, and kept open so its challenge stays outstanding.
  std::optional<Viewer> other;  // the connection whose challenge is replayed
  std::array<std::uint8_t, 32> answer{};
  auto v = connect_viewer();
  switch (GetParam()) {
    case BadAnswer::wrong_password: {
      auto challenge = run(v.conn.read_challenge());
      ASSERT_TRUE(challenge);
      // One character off from kPassword.
      answer = tools::answer_for(*challenge, "K7M2QY");
      break;
    }
    case BadAnswer::lower_case_password: {
      auto challenge = run(v.conn.read_challenge());
      ASSERT_TRUE(challenge);
      // Same letters in lower case, so the check must be case-sensitive.
      answer = tools::answer_for(*challenge, "k7m2qx");
      break;
    }
    case BadAnswer::replayed_from_other_connection: {
      other = connect_viewer();
      auto recorded = run(other->conn.read_challenge());
      ASSERT_TRUE(recorded);
      auto challenge = run(v.conn.read_challenge());
      ASSERT_TRUE(challenge);
      // Each connection gets its own challenge, so an answer made for the other one must fail
      // here.
      ASSERT_NE(*challenge, *recorded);
      answer = tools::answer_for(*recorded, kPassword);
      break;
    }
  }
  ASSERT_TRUE(run(v.conn.send_answer(answer)));

  // The verdict is 0, unless the close overtook it.
  auto verdict = run(v.conn.read_verdict());
  if (verdict) {
    EXPECT_EQ(*verdict, 0);
  }
  // The refusal is an application close by the host with code 0 and the reason "auth".
  auto closed = run(v.conn.closed());
  EXPECT_TRUE(closed.by_peer);
  EXPECT_TRUE(closed.application);
  EXPECT_EQ(closed.code, 0u);
  EXPECT_EQ(closed.reason, "auth");
  EXPECT_FALSE(run(v.conn.receive_frame()));

  EXPECT_TRUE(log_.contains("warning rd_server: visor " + v.addr + " RECHAZADO: contraseña incorrecta"));
  EXPECT_FALSE(log_.contains("autenticado"));
  EXPECT_EQ(viewers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BadAnswers, RefusalTest,
                         ::testing::Values(BadAnswer::wrong_password, BadAnswer::lower_case_password,
                                           BadAnswer::replayed_from_other_connection));

TEST_F(SessionTest, ShortAnswerEndsTheSessionWithOneLine) {
  start_host(test_options());
  auto v = connect_viewer();
  auto challenge = run(v.conn.read_challenge());
  ASSERT_TRUE(challenge);
  auto answer = tools::answer_for(*challenge, kPassword);
  // Sends only 31 of the 32 answer bytes and then finishes the stream, so the host never gets a
  // full answer.
  ASSERT_TRUE(run(v.conn.send_answer(std::span(answer).first(31), /*finish_after=*/true)));

  // No verdict: the host stream ends without one.
  EXPECT_FALSE(run(v.conn.read_verdict()));
  ASSERT_TRUE(eventually([&] { return log_.contains(v.addr + ": no llegó la respuesta de autenticación"); }));
  // Exactly two lines name this viewer: no refusal line and no disconnect line follow the warning.
  const auto lines = lines_with(v.addr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info rd_server: visor conectado: " + v.addr);
  EXPECT_EQ(lines[1], "warning rd_server: " + v.addr + ": no llegó la respuesta de autenticación");
  EXPECT_EQ(viewers(), 0u);
}

TEST_F(SessionTest, TwoViewersShareTheCaptureAndOneLeaving) {
  start_host(test_options());
  auto a = connect_viewer();
  auto b = connect_viewer();
  ASSERT_TRUE(run(a.conn.authenticate(kPassword)));
  ASSERT_TRUE(run(b.conn.authenticate(kPassword)));
  EXPECT_TRUE(eventually([&] { return viewers() == 2; }));
  ASSERT_TRUE(run(a.conn.receive_frame()));
  ASSERT_TRUE(run(b.conn.receive_frame()));
  EXPECT_TRUE(is_synthetic_pattern(a.conn));
  EXPECT_TRUE(is_synthetic_pattern(b.conn));

  // The session notices the viewer has gone when its next frame fails.
  a.conn.close();
  ASSERT_TRUE(eventually([&] { return viewers() == 1; }));
  EXPECT_EQ(log_.count("info rd_server: visor " + a.addr + " desconectado: "), 1u);
  EXPECT_FALSE(log_.contains("visor " + b.addr + " desconectado"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(b.conn.receive_frame()));
  EXPECT_TRUE(is_synthetic_pattern(b.conn));
}

TEST_F(SessionTest, UnknownTagStopsInputButNotFrames) {
  start_host(test_options());
  auto v = connect_viewer();
  ASSERT_TRUE(run(v.conn.authenticate(kPassword)));
  const transport::InputMsg before = transport::MouseMove{0.25f, 0.5f};
  const transport::InputMsg after = transport::KeyRaw{true, 0x0D};
  ASSERT_TRUE(run(v.conn.send(before)));
  ASSERT_TRUE(eventually([&] { return input_record_->snapshot().size() == 1; }));

  // A tag the host does not recognise: input reading for this session stops, but frames keep
  // flowing.
  const std::uint8_t unknown_tag = 12;
  ASSERT_TRUE(run(v.conn.send_raw(std::span(&unknown_tag, 1))));
  (void)run(v.conn.send(after));  // may fail once the host stopped reading

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(v.conn.receive_frame()));
  EXPECT_TRUE(is_synthetic_pattern(v.conn));
  // Gives the injector time to apply anything more; only `before` may appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(input_record_->snapshot(), std::vector<transport::InputMsg>{before});
  EXPECT_TRUE(eventually([&] { return viewers() == 1; }));
  // The session itself survives an unknown tag.
  EXPECT_FALSE(log_.contains("desconectado"));
}

// Synthetic frames until told to fail.
class FailingSource final : public capture::CaptureSource {
 public:
  // Delegates to a SyntheticSource until the shared flag is set, then fails each call with a
  // nested error.
  explicit FailingSource(std::shared_ptr<std::atomic<bool>> fail_now) : fail_now_(std::move(fail_now)) {}
  Result<std::optional<capture::Frame>> next_frame() override {
    if (*fail_now_) return fail(Error("pantalla perdida", Error("dispositivo quitado")));
    return inner_.next_frame();
  }
  Result<std::vector<capture::MonitorInfo>> monitors() override { return inner_.monitors(); }
  Result<> set_monitor(std::uint32_t index) override { return inner_.set_monitor(index); }

 private:
  std::shared_ptr<std::atomic<bool>> fail_now_;
  capture::SyntheticSource inner_;
};

TEST_F(SessionTest, CaptureFailureEndsEverySessionSilently) {
  auto fail_now = std::make_shared<std::atomic<bool>>(false);
  auto options = test_options();
  options.make_capture_source = [fail_now] {
    return Result<std::unique_ptr<capture::CaptureSource>>(std::make_unique<FailingSource>(fail_now));
  };
  start_host(std::move(options));
  auto a = connect_viewer();
  auto b = connect_viewer();
  ASSERT_TRUE(run(a.conn.authenticate(kPassword)));
  ASSERT_TRUE(run(b.conn.authenticate(kPassword)));
  ASSERT_TRUE(run(a.conn.receive_frame()));
  ASSERT_TRUE(run(b.conn.receive_frame()));
  EXPECT_TRUE(eventually([&] { return viewers() == 2; }));

  // The viewers keep reading so that no session is held up writing a frame;
  // each host stream then ends once capture has stopped.
  *fail_now = true;
  for (auto* v : {&a, &b}) {
    int frames = 0;
    while (run(v->conn.receive_frame())) ASSERT_LT(++frames, 1000);
  }
  ASSERT_TRUE(eventually([&] { return viewers() == 0; }));
  // Exactly one capture error is logged for two sessions, with the error and its cause joined by
  // ": ".
  EXPECT_EQ(log_.count("error rd_server: error de captura: pantalla perdida: dispositivo quitado"), 1u);
  // Sessions ended by capture stopping log no disconnect line.
  EXPECT_FALSE(log_.contains("desconectado"));
}

TEST_F(SessionTest, SourceThatCannotStartEndsSessionsRightAfterAdmission) {
  auto options = test_options();
  options.make_capture_source = [] {
    // The factory itself fails, so the error is logged when the host starts, before any viewer
    // connects.
    return Result<std::unique_ptr<capture::CaptureSource>>(fail(Error("sin pantalla", Error("sin servidor gráfico"))));
  };
  start_host(std::move(options));
  ASSERT_TRUE(eventually([&] { return log_.contains("error rd_server: no se pudo iniciar la captura: sin pantalla: sin servidor gráfico"); }));
  auto v = connect_viewer();
  ASSERT_TRUE(run(v.conn.authenticate(kPassword)));
  // Admission still succeeds, but the stream closes with no frame to send.
  EXPECT_FALSE(run(v.conn.receive_frame()));  // the host stream ends without a frame
  ASSERT_TRUE(eventually([&] { return viewers() == 0; }));
  EXPECT_FALSE(log_.contains("desconectado"));
}

}  // namespace
}  // namespace tavix::server::testing
