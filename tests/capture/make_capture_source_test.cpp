/*
 * Tests how the capture kind is chosen from the RD_CAPTURE value and what make_capture_source
 * returns for each kind. Only the exact text "synthetic" picks the synthetic source; anything
 * else, including an unset variable, picks the screen source, which fails with a message.
 */
#include <cstdlib>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "capture/capture_source.hpp"

namespace tavix::capture {
namespace {

TEST(CaptureSelection, OnlyTheExactWordPicksTheSyntheticSource) {
  struct Case {
    std::optional<std::string_view> value;
    CaptureKind expected;
  };
  // Case, surrounding spaces and the empty value all fall to screen.
  const Case cases[] = {
      {"synthetic", CaptureKind::synthetic},
      {"Synthetic", CaptureKind::screen},
      {" synthetic", CaptureKind::screen},
      {"synthetic ", CaptureKind::screen},
      {"SYNTHETIC", CaptureKind::screen},
      {"screen", CaptureKind::screen},
      {"", CaptureKind::screen},
      {"synth\xFFtic", CaptureKind::screen},  // not valid text
      {std::nullopt, CaptureKind::screen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_kind_from_env(c.value), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

TEST(CaptureSelection, ScreenSourceIsNotAvailableYetAndSaysSo) {
  auto source = make_capture_source(CaptureKind::screen);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().message(), "no hay fuente de captura de pantalla en esta plataforma todavía");
}

// Reads the real environment variable, restoring it afterwards.
TEST(CaptureSelection, ReadsRdCaptureFromTheEnvironment) {
  const char* saved = std::getenv("RD_CAPTURE");
  // The value is copied into a std::string because the pointer from getenv may no longer be valid
  // after the setenv calls below.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  ASSERT_EQ(setenv("RD_CAPTURE", "synthetic", 1), 0);
  auto synthetic = make_capture_source();
  ASSERT_TRUE(synthetic.has_value());
  auto frame = (*synthetic)->next_frame();
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  // Width 1280 shows the synthetic source was built.
  EXPECT_EQ((*frame)->width, 1280u);

  ASSERT_EQ(unsetenv("RD_CAPTURE"), 0);
  // With RD_CAPTURE unset the screen kind is chosen, and it fails.
  EXPECT_FALSE(make_capture_source().has_value());

  // When the variable was unset to begin with, it stays unset after the unsetenv above.
  if (restore) setenv("RD_CAPTURE", restore->c_str(), 1);
}

}  // namespace
}  // namespace tavix::capture
