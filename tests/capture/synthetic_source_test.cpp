/*
 * Tests the synthetic source's 1280×720 BGRA frames and its monitor behaviour. Blue is x plus an
 * offset, green is y plus the offset, red is x xor y, each kept to its low byte, and alpha is 255.
 * The offset grows by 4 per frame, so the pattern repeats after 64 frames. The source reports one
 * monitor and accepts any set_monitor without changing its frames.
 */
#include <gtest/gtest.h>

#include "capture/synthetic/synthetic_source.hpp"

namespace tavix::capture {
namespace {

struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

Bgra pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other with 4 bytes per pixel and no padding: (3, 2) starts at byte (2 * 1280
  // + 3) * 4 = 10252.
  const std::uint8_t* p = f.data.data() + (std::size_t{y} * f.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Frame next(SyntheticSource& source) {
  auto frame = source.next_frame();
  EXPECT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->has_value()) << "the synthetic source always has a new frame";
  return std::move(**frame);
}

TEST(SyntheticSource, DrawsTheMovingPattern) {
  SyntheticSource source;
  const Frame first = next(source);
  ASSERT_EQ(first.width, 1280u);
  ASSERT_EQ(first.height, 720u);
  ASSERT_EQ(first.data.size(), 1280u * 720u * 4u);
  EXPECT_EQ(pixel(first, 0, 0), (Bgra{0, 0, 0, 255}));
  EXPECT_EQ(pixel(first, 3, 2), (Bgra{3, 2, 1, 255}));
  // Coordinates above 255 keep only their low byte.
  EXPECT_EQ(pixel(first, 1279, 719), (Bgra{1279 & 255, 719 & 255, (1279 ^ 719) & 255, 255}));

  const Frame second = next(source);
  EXPECT_EQ(pixel(second, 0, 0), (Bgra{4, 4, 0, 255}));
  EXPECT_EQ(pixel(second, 300, 2), (Bgra{(300 + 4) & 255, 6, (300 ^ 2) & 255, 255}));

  // Frames 3 to 64 go by; t = 256 draws the first frame again.
  for (int i = 3; i <= 64; ++i) next(source);
  const Frame sixty_fifth = next(source);
  // The 65th frame is 64 frames after the first: 64 * 4 = 256, which is 0 in the low byte, so the
  // data are equal.
  EXPECT_EQ(sixty_fifth.data, first.data);
}

TEST(SyntheticSource, HasOneMonitorAndAcceptsAnySwitch) {
  SyntheticSource source;
  auto monitors = source.monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].index, 0u);
  // The one monitor reports width and height 0 even though frames are 1280×720.
  EXPECT_EQ((*monitors)[0].width, 0u);
  EXPECT_EQ((*monitors)[0].height, 0u);
  EXPECT_TRUE((*monitors)[0].primary);

  const Frame before = next(source);
  // Index 7 is accepted although only monitor 0 is listed.
  EXPECT_TRUE(source.set_monitor(7).has_value());
  const Frame after = next(source);
  EXPECT_EQ(after.width, 1280u);
  EXPECT_EQ(after.height, 720u);
  // The switch did not disturb the pattern's progress either.
  EXPECT_EQ(pixel(after, 0, 0), (Bgra{4, 4, 0, 255}));
  EXPECT_EQ(before.width, after.width);
}

}  // namespace
}  // namespace tavix::capture
