/*
 * Checks validate_utf8 and utf8_floor. The first and last code point of each sequence length, plus
 * the empty input, must be accepted. Each kind of malformed sequence must be refused with the
 * offset of that sequence's lead byte and whether it was invalid or cut short. Truncating to a
 * byte limit must never split a character.
 */
#include "transport/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of cases straddles a boundary: the two-, three- and four-byte starts, and both sides
// of the surrogate range.
TEST(Utf8, AcceptsEveryWellFormedRange) {
  const Bytes valid[] = {
      {},
      {0x00, 0x7F},
      {0x61, 0xC3, 0xB1, 0x6F},  // año
      {0xC2, 0x80},              // U+0080, first two-byte value
      {0xDF, 0xBF},              // U+07FF
      {0xE0, 0xA0, 0x80},        // U+0800, first three-byte value
      {0xED, 0x9F, 0xBF},        // U+D7FF, just below the surrogates
      {0xEE, 0x80, 0x80},        // U+E000, just above them
      {0xEF, 0xBF, 0xBF},        // U+FFFF
      {0xF0, 0x90, 0x80, 0x80},  // U+10000, first four-byte value
      {0xF4, 0x8F, 0xBF, 0xBF},  // U+10FFFF, the last scalar value
  };
  for (const auto& b : valid) EXPECT_TRUE(validate_utf8(b)) << ::testing::PrintToString(b);
}

// The offset is always that of the lead byte. For example, "bad third byte" reports 0 although the
// wrong byte is at 2. A sequence that runs off the end gets the incomplete message rather than the
// invalid one.
TEST(Utf8, RefusesMalformedSequences) {
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"overlong two-byte", {0x41, 0xC0, 0x80}, "secuencia UTF-8 inválida en el byte 1"},
      {"overlong C1", {0xC1, 0xBF}, "secuencia UTF-8 inválida en el byte 0"},
      {"overlong three-byte", {0xE0, 0x9F, 0xBF}, "secuencia UTF-8 inválida en el byte 0"},
      {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, "secuencia UTF-8 inválida en el byte 0"},
      {"high surrogate", {0xED, 0xA0, 0x80}, "secuencia UTF-8 inválida en el byte 0"},
      {"low surrogate", {0x61, 0x62, 0x63, 0xED, 0xBF, 0xBF}, "secuencia UTF-8 inválida en el byte 3"},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, "secuencia UTF-8 inválida en el byte 0"},
      {"F5 lead", {0xF5, 0x80, 0x80, 0x80}, "secuencia UTF-8 inválida en el byte 0"},
      {"FF byte", {0xFF}, "secuencia UTF-8 inválida en el byte 0"},
      {"lone continuation", {0x80}, "secuencia UTF-8 inválida en el byte 0"},
      {"bad second byte", {0xC3, 0x28}, "secuencia UTF-8 inválida en el byte 0"},
      {"bad third byte", {0xE2, 0x82, 0x28}, "secuencia UTF-8 inválida en el byte 0"},
      {"bad fourth byte", {0xF0, 0x9F, 0x98, 0x41}, "secuencia UTF-8 inválida en el byte 0"},
      {"truncated two-byte", {0x61, 0xC3}, "secuencia UTF-8 incompleta en el byte 1"},
      {"truncated three-byte", {0xE2, 0x82}, "secuencia UTF-8 incompleta en el byte 0"},
      {"truncated four-byte", {0xF0, 0x9F, 0x98}, "secuencia UTF-8 incompleta en el byte 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_utf8(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(Utf8, FloorNeverCutsACharacter) {
  // 11 bytes: a at 0, b at 1, ñ at 2–3, € at 4–6, 😀 at 7–10.
  const std::string text = "ab\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80";  // a b ñ € 😀
  const struct {
    std::size_t max;
    std::size_t expected;
  } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 7}, {8, 7}, {10, 7}, {11, 11}, {100, 11}};
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_floor(text, c.max), c.expected) << "max " << c.max;
    // Every prefix utf8_floor returns must itself be valid UTF-8.
    EXPECT_TRUE(validate_utf8(std::string_view(text).substr(0, utf8_floor(text, c.max))));
  }
}

}  // namespace
}  // namespace tavix::transport
