// One run of the viewer program's logic and the JSON report it prints.

#include <gtest/gtest.h>

#include "tools/host_fixture.hpp"
#include "viewer/viewer_run.hpp"

namespace tavix::tools {
namespace {

using testing::HOST_PASSWORD;

// Runs run_viewer against the fixture's live host session, then checks both the returned
// ViewerReport and the JSON that report_json builds from it.
class ViewerRunTest : public testing::HostFixture {
 protected:
  ViewerOptions options(std::string password) {
    ViewerOptions opts;
    opts.host = host_address();
    // run_with hands run_viewer the certificate bytes from host_cert_ directly; this name only
    // fills the option.
    opts.cert_file = "unused.der";
    opts.password = std::move(password);
    return opts;
  }
  ViewerReport run_with(ViewerOptions opts) { return run(run_viewer(*client_, opts, host_cert_)); }
};

TEST_F(ViewerRunTest, AdmittedViewerReportsTheFramesItGot) {
  auto screen = publish_pattern(130, 70, 3);
  auto opts = options(HOST_PASSWORD);
  // One frame is the stop condition, so the report covers exactly the screen published above.
  opts.frames = 1;
  ViewerReport report = run_with(opts);
  ASSERT_TRUE(report.ok()) << *report.error;
  EXPECT_TRUE(report.image == screen);

  auto j = report_json(report);
  EXPECT_EQ(j["verdict"], 1);
  EXPECT_EQ(j["frames"], 1);
  EXPECT_EQ(j["width"], 130);
  EXPECT_EQ(j["height"], 70);
  EXPECT_GT(j["bytes"].get<std::uint64_t>(), 12u);
  // An admitted run's JSON has neither key; the refused test shows both appear on failure.
  EXPECT_FALSE(j.contains("close_reason"));
  EXPECT_FALSE(j.contains("error"));
  for (const char* key : {"seconds", "frames_per_second", "megabytes_per_second"})
    EXPECT_TRUE(j.contains(key)) << key;
}

TEST_F(ViewerRunTest, StillScreenEndsTheRunAtItsDeadline) {
  // One frame, then nothing: the run must end when its time is up, not hang.
  publish_pattern(64, 64, 0);
  auto opts = options(HOST_PASSWORD);
  // Only the time limit is set, and the host publishes once and then stays still, so the run can
  // end only by its deadline: one frame, at least 0.3 s.
  opts.seconds = 0.3;
  ViewerReport report = run_with(opts);
  ASSERT_TRUE(report.ok()) << *report.error;
  EXPECT_EQ(report.frames, 1u);
  EXPECT_GE(report.seconds, 0.3);
}

TEST_F(ViewerRunTest, RefusedViewerReportsVerdictZeroAndReasonAuth) {
  publish_pattern(64, 64, 0);
  // The host answers a wrong password with verdict 0 and closes with code 0 and reason "auth",
  // which the report passes on as close_code and close_reason.
  auto opts = options("WRONG1");
  opts.frames = 1;
  ViewerReport report = run_with(opts);
  EXPECT_FALSE(report.ok());
  auto j = report_json(report);
  EXPECT_EQ(j["verdict"], 0);
  EXPECT_EQ(j["close_code"], 0);
  EXPECT_EQ(j["close_reason"], "auth");
  EXPECT_EQ(j["frames"], 0);
  EXPECT_TRUE(j.contains("error"));
}

TEST_F(ViewerRunTest, HostWithAnotherCertificateIsNotTrusted) {
  auto other = transport::generate_identity();
  ASSERT_TRUE(other);
  auto opts = options(HOST_PASSWORD);
  // The viewer expects a freshly generated certificate that the host does not hold, so the
  // connection fails before any challenge; the verdict stays unset and shows as JSON null.
  ViewerReport report = run(run_viewer(*client_, opts, other->cert_der));
  EXPECT_FALSE(report.ok());
  EXPECT_FALSE(report.verdict.has_value());
  EXPECT_TRUE(report_json(report)["verdict"].is_null());
}

TEST(ViewerOptions, Parsing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"--host", "127.0.0.1:4000", "--cert", "c.der", "--password", "ABC234"}, ""},
      {{"--host", "127.0.0.1:4000", "--cert", "c.der", "--password", "P", "--frames", "3", "--seconds", "1.5",
        "--png", "s.png", "--report"},
       ""},
      {{"--cert", "c.der", "--password", "P"}, "falta --host"},
      {{"--host", "127.0.0.1:4000", "--password", "P"}, "falta --cert"},
      {{"--host", "127.0.0.1:4000", "--cert", "c.der"}, "falta --password"},
      {{"--host", "localhost", "--cert", "c.der", "--password", "P"}, "dirección de socket inválida: localhost"},
      {{"--host", "127.0.0.1:4000", "--cert", "c.der", "--password", "P", "--seconds", "0"}, "--seconds no válido: 0"},
      {{"--host", "127.0.0.1:4000", "--cert", "c.der", "--password", "P", "--frames", "x"}, "--frames no válido: x"},
      {{"--host", "127.0.0.1:4000", "--cert", "c.der", "--password"}, "falta el valor de --password"},
      {{"--verbose"}, "opción desconocida: --verbose"},
  };
  // Each case either parses or fails with exactly the given message text.
  for (const auto& c : cases) {
    auto parsed = parse_viewer_options(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().chain();
    } else {
      // ASSERT stops here on a case that wrongly parsed, since calling error() on it would not be
      // valid.
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  // An IPv6 literal in brackets with a port is accepted; with no limit given seconds defaults to
  // 5.0, and report is off.
  auto defaults = parse_viewer_options({"--host", "[::1]:4000", "--cert", "c.der", "--password", "P"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->seconds, 5.0);  // neither --seconds nor --frames
  EXPECT_FALSE(defaults->report);
  EXPECT_EQ(defaults->host.port(), 4000);
}

}  // namespace
}  // namespace tavix::tools
