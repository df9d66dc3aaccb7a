/*
 * Tests password generation for length, alphabet and freshness across draws, and tests the
 * byte-to-character mapping of password_from_bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "asistencia/password.hpp"

namespace tavix::asistencia {
namespace {

TEST(Password, SixCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto password = generate_password();
    ASSERT_TRUE(password.has_value());
    ASSERT_EQ(password->size(), 6u);
    EXPECT_EQ(password->find_first_not_of(PASSWORD_ALPHABET), std::string::npos) << *password;
    seen.insert(*password);
  }
  // Up to ten repeats among 200 draws are tolerated.
  EXPECT_GT(seen.size(), 190u);  // drawn afresh every time
}

TEST(Password, EachByteSelectsItsPositionModulo32) {
  const std::array<std::uint8_t, 6> bytes{0, 31, 32, 8, 255, 14};
  // Bytes 0 and 32 both give 'A', and 31 and 255 both give '9', as bytes equal modulo 32 map to
  // the same character.
  EXPECT_EQ(password_from_bytes(bytes), "A9AJ9Q");
}

}  // namespace
}  // namespace tavix::asistencia
