// The answer check, and a session whose challenge cannot be drawn.

#include "host_fixture.hpp"
#include "server/authentication.hpp"

namespace tavix::server::testing {
namespace {

// Byte i is seed + 7i kept to a byte, so different seeds give different 32-byte challenges.
std::array<std::uint8_t, 32> sample_challenge(std::uint8_t seed) {
  std::array<std::uint8_t, 32> c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(seed + i * 7);
  return c;
}

TEST(CheckAnswer, OnlyTheDigestOfThisChallengeAndTheExactPasswordPasses) {
  PasswordState password("K7M2QX");
  const auto challenge = sample_challenge(1);
  const auto right = tools::answer_for(challenge, "K7M2QX");
  EXPECT_TRUE(check_answer(password, challenge, right));

  auto first_byte_off = right;
  // Flipping one bit at each end checks that all 32 bytes are compared, not only a prefix.
  first_byte_off[0] ^= 1;
  auto last_byte_off = right;
  last_byte_off[31] ^= 0x80;
  struct Case {
    const char* what;
    std::array<std::uint8_t, 32> answer;
  } cases[] = {
      {"lower-case password", tools::answer_for(challenge, "k7m2qx")},
      {"another challenge", tools::answer_for(sample_challenge(2), "K7M2QX")},
      {"password with a trailing byte", tools::answer_for(challenge, "K7M2QX ")},
      {"first byte differs", first_byte_off},
      {"last byte differs", last_byte_off},
      {"all zero", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(check_answer(password, challenge, c.answer)) << c.what;
}

TEST(CheckAnswer, ComparesAgainstTheCurrentPassword) {
  PasswordState password("K7M2QX");
  const auto challenge = sample_challenge(9);
  {
    // The password is changed under its mutex after the challenge exists; check_answer must use
    // this current value rather than the one the state was built with.
    std::lock_guard lock(password.mutex);
    password.password = "ZZ22AA";
  }
  EXPECT_FALSE(check_answer(password, challenge, tools::answer_for(challenge, "K7M2QX")));
  EXPECT_TRUE(check_answer(password, challenge, tools::answer_for(challenge, "ZZ22AA")));
}

using ChallengeTest = HostTest;

// Without secure random bytes there is no challenge at all: a predictable one
// would let a recorded answer in.
TEST_F(ChallengeTest, NoSecureRandomEndsTheSessionWithoutAChallenge) {
  auto options = test_options();
  // The injected random source always fails, so no challenge can be drawn for this host.
  options.challenge_random = [](std::span<std::uint8_t>) -> Result<> { return fail("sin entropía"); };
  start_host(std::move(options));
  auto v = connect_viewer();
  // The host closes without sending a challenge, so reading one fails.
  EXPECT_FALSE(run(v.conn.read_challenge()));
  ASSERT_TRUE(eventually([&] { return log_.contains(v.addr + ": no se pudo generar el reto: sin entropía"); }));
  // Only these two lines mention the viewer's address: nothing is logged for it after the failure.
  EXPECT_EQ(lines_with(v.addr), (std::vector<std::string>{
                                    "info rd_server: visor conectado: " + v.addr,
                                    "warning rd_server: " + v.addr + ": no se pudo generar el reto: sin entropía",
                                }));
  EXPECT_EQ(viewers(), 0u);
}

TEST_F(ChallengeTest, EveryConnectionGetsItsOwnChallenge) {
  start_host(test_options());
  auto a = connect_viewer();
  auto b = connect_viewer();
  auto ca = run(a.conn.read_challenge());
  auto cb = run(b.conn.read_challenge());
  ASSERT_TRUE(ca && cb);
  // Two connections to the same host receive different challenges.
  EXPECT_NE(*ca, *cb);
}

}  // namespace
}  // namespace tavix::server::testing
