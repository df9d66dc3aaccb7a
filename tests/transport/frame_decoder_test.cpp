/*
 * Tests apply_frame_payload, which applies an encoded payload to an image buffer of 4 bytes per
 * pixel. Payloads from encode_frame must turn the previous image into the current one, while
 * malformed, truncated or random payloads must be refused. The ApplyFramePayload fixture builds
 * one full-frame payload for a 130x70 image, and its expect_rejected checks that a refused payload
 * leaves the image exactly as it was.
 */
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "capture/synthetic/synthetic_source.hpp"
#include "transport/frame_decoder.hpp"
#include "transport/frame_encoder.hpp"

namespace tavix::transport {
namespace {

// Fills a w * h * 4 buffer with the synthetic pattern for counter t; different t give the previous
// and current frames.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
  std::vector<std::uint8_t> image(std::size_t{w} * h * 4);
  capture::draw_synthetic_pattern(image, w, h, t);
  return image;
}

// Writes x little-endian at byte offset at; used to overwrite tile counts and packed lengths.
void put_u32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

TEST(FrameRoundTrip, DecodingTheChangesTurnsPreviousIntoCurrent) {
  struct Case {
    std::uint32_t width, height;
  };
  // Fixed seed, so the scattered positions are the same on every run.
  std::mt19937 rng(1234);
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{65, 130}, Case{1280, 720}, Case{1920, 1080},
                       Case{127, 3}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const auto previous = pattern(c.width, c.height, 0);

    // The synthetic pattern's next step (every tile changes) and a few scattered pixels.
    auto scattered = previous;
    std::uniform_int_distribution<std::size_t> at(0, scattered.size() - 1);
    // Each XOR changes its byte, though a position drawn twice returns to its old value.
    for (int i = 0; i < 5; ++i) scattered[at(rng)] ^= 0x5A;

    for (const auto& current : {pattern(c.width, c.height, 4), scattered}) {
      auto image = previous;
      // Passing previous makes the payload carry only the tiles that differ.
      const auto payload =
          encode_frame(std::span<const std::uint8_t>(previous), current, c.width, c.height);
      ASSERT_TRUE(payload.has_value());
      ASSERT_TRUE(apply_frame_payload(image, c.width, c.height, *payload).has_value());
      EXPECT_TRUE(image == current);

      // A viewer starting from nothing gets the whole picture from a first frame.
      std::vector<std::uint8_t> blank(current.size());
      // With no previous frame every tile is encoded, so the blank buffer is overwritten in full.
      ASSERT_TRUE(apply_frame_payload(blank, c.width, c.height,
                                      *encode_frame(std::nullopt, current, c.width, c.height))
                      .has_value());
      EXPECT_TRUE(blank == current);
    }
  }
}

class ApplyFramePayload : public testing::Test {
 protected:
  // 130 = 64 + 64 + 2 and 70 = 64 + 6, so the right tiles are 2 wide and the bottom ones 6 high.
  static constexpr std::uint32_t width = 130, height = 70;  // 3x2 tiles, ragged edges
  const std::vector<std::uint8_t> current = pattern(width, height, 4);
  const std::vector<std::uint8_t> payload = *encode_frame(std::nullopt, current, width, height);
  // 4-byte tile count plus 6 records of 8 bytes puts the packed length at offset 52 and the
  // unpacked size at 56.
  const std::size_t packed_at = 4 + 6 * 8;  // after the six tile records
  std::vector<std::uint8_t> image = pattern(width, height, 0);

  // Fails and leaves the image untouched.
  void expect_rejected(const std::vector<std::uint8_t>& bad, const std::string& why) {
    // The copy is taken first, so any partial write before the failure shows in the comparison.
    const auto before = image;
    const auto result = apply_frame_payload(image, width, height, bad);
    EXPECT_FALSE(result.has_value()) << why;
    EXPECT_TRUE(image == before) << why << ": image changed by a rejected payload";
  }
};

TEST_F(ApplyFramePayload, RejectsInconsistentFields) {
  struct Case {
    const char* why;
    void (*spoil)(std::vector<std::uint8_t>&, std::size_t packed_at);
  };
  // Record i starts at 4 + 8 * i and holds x, y, w, h as 16-bit fields; record 2 is the third tile
  // of the first band, record 3 the first tile of the second, and 4 + 4 is tile 0's width.
  const Case cases[] = {
      {"no tiles", [](auto& p, std::size_t) { put_u32(p, 0, 0); }},
      {"more tiles than bytes", [](auto& p, std::size_t) { put_u32(p, 0, 0xFFFFFFFF); }},
      {"one tile fewer", [](auto& p, std::size_t) { put_u32(p, 0, 5); }},
      {"tile past the right edge", [](auto& p, std::size_t) { p[4 + 2 * 8] = 129; }},  // x 128 -> 129, width 2
      {"tile past the bottom", [](auto& p, std::size_t) { p[4 + 3 * 8 + 2] = 65; }},  // y 64 -> 65, height 6
      {"tile of width 0", [](auto& p, std::size_t) { p[4 + 4] = 0; }},
      {"packed length too long", [](auto& p, std::size_t at) { p[at] += 1; }},
      {"packed length too short", [](auto& p, std::size_t at) { p[at] -= 1; }},
      {"unpacked size too big", [](auto& p, std::size_t at) { p[at + 4] += 4; }},
      {"unpacked size too small", [](auto& p, std::size_t at) { p[at + 4] -= 4; }},
      {"trailing byte", [](auto& p, std::size_t) { p.push_back(0); }},
      {"LZ4 block cut short", [](auto& p, std::size_t at) {
         // One byte is dropped and the packed length then fixed to match, so only the LZ4 block
         // itself is short.
         p.pop_back();
         put_u32(p, at, static_cast<std::uint32_t>(p.size() - at - 4));
       }},
  };
  for (const Case& c : cases) {
    auto bad = payload;
    c.spoil(bad, packed_at);
    expect_rejected(bad, c.why);
  }
}

TEST_F(ApplyFramePayload, RejectsAnImageOfTheWrongSize) {
  // One pixel short of 130 * 70 * 4.
  std::vector<std::uint8_t> small(width * height * 4 - 4);
  EXPECT_FALSE(apply_frame_payload(small, width, height, payload).has_value());

  // 2^31 x 2^31 pixels: width * height * 4 wraps to 0 in 64 bits, which must
  // not pass for an empty image that the tile would then be written into.
  std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> pixel{1, 2, 3, 255};
  // The 1x1 payload is valid by itself, so only the size check on the image can refuse it.
  EXPECT_FALSE(apply_frame_payload(empty, 1u << 31, 1u << 31, *encode_frame(std::nullopt, pixel, 1, 1))
                   .has_value());
}

TEST_F(ApplyFramePayload, EveryTruncationFailsCleanly) {
  // Every prefix, from 0 bytes up to one short of the whole payload.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    expect_rejected(std::vector<std::uint8_t>(payload.begin(), payload.begin() + n),
                    "cut at " + std::to_string(n));
  }
}

// Random damage must end in an error or a correct-size write, never in a crash;
// run under the sanitizer build this also checks for out-of-bounds access.
TEST_F(ApplyFramePayload, SurvivesGarbage) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> byte(0, 255);
  // Each round replaces 1 to 8 random bytes, the count cycling with round.
  for (int round = 0; round < 2000; ++round) {
    auto bad = payload;
    std::uniform_int_distribution<std::size_t> at(0, bad.size() - 1);
    const int flips = 1 + round % 8;
    for (int i = 0; i < flips; ++i) bad[at(rng)] = static_cast<std::uint8_t>(byte(rng));
    (void)apply_frame_payload(image, width, height, bad);
    // The image never changes size, whatever the payload.
    ASSERT_EQ(image.size(), std::size_t{width} * height * 4);
  }
  for (int round = 0; round < 500; ++round) {
    // Pure noise payloads of lengths 0 to 499.
    std::vector<std::uint8_t> noise(static_cast<std::size_t>(round));
    for (auto& b : noise) b = static_cast<std::uint8_t>(byte(rng));
    (void)apply_frame_payload(image, width, height, noise);
  }
  // The image still takes a good payload afterwards.
  ASSERT_TRUE(apply_frame_payload(image, width, height, payload).has_value());
  EXPECT_TRUE(image == current);
}

}  // namespace
}  // namespace tavix::transport
