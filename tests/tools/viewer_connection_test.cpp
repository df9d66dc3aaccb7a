// The viewer library against the host's real session code on loopback.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/host_fixture.hpp"
#include "viewer/viewer_client.hpp"

namespace tavix::tools {
namespace {

using testing::HOST_PASSWORD;

class ViewerConnectionTest : public testing::HostFixture {
 protected:
  asio::awaitable<ViewerConnection> connect_viewer() {
    auto viewer = co_await ViewerConnection::connect(*client_, host_address(), host_cert_);
    EXPECT_TRUE(viewer) << viewer.error().chain();
    co_return std::move(*viewer);
  }

  // Frames of three kinds one after the other: a first whole frame, a
  // one-pixel change, and a frame of another size.
  asio::awaitable<void> frames_rebuild_the_screen() {
    auto first = publish_pattern(200, 130, 0);
    ViewerConnection viewer = co_await connect_viewer();
    auto admitted = co_await viewer.authenticate(HOST_PASSWORD);
    EXPECT_TRUE(admitted) << admitted.error().chain();

    auto stats = co_await viewer.receive_frame();
    EXPECT_TRUE(stats) << stats.error().chain();
    EXPECT_EQ(stats->width, 200u);
    EXPECT_EQ(stats->height, 130u);
    EXPECT_EQ(stats->tiles, 4u * 3u);  // ceil(200/64) x ceil(130/64)
    EXPECT_EQ(viewer.width(), 200u);
    EXPECT_EQ(viewer.height(), 130u);
    EXPECT_TRUE(viewer.image() == first);

    auto second = first;
    second[(129 * 200 + 199) * 4 + 2] ^= 0xFF;  // red of the last pixel
    publish(second, 200, 130);
    stats = co_await viewer.receive_frame();
    EXPECT_TRUE(stats);
    EXPECT_EQ(stats->tiles, 1u);
    EXPECT_TRUE(viewer.image() == second);

    auto third = publish_pattern(100, 70, 9);
    stats = co_await viewer.receive_frame();
    EXPECT_TRUE(stats);
    EXPECT_EQ(stats->tiles, 2u * 2u);
    EXPECT_EQ(viewer.width(), 100u);
    EXPECT_EQ(viewer.height(), 70u);
    EXPECT_TRUE(viewer.image() == third);
    viewer.close();
  }

  asio::awaitable<void> wrong_password_is_refused(std::string password) {
    publish_pattern(64, 64, 0);
    ViewerConnection viewer = co_await connect_viewer();
    auto challenge = co_await viewer.read_challenge();
    EXPECT_TRUE(challenge);
    EXPECT_TRUE(co_await viewer.send_answer(answer_for(*challenge, password)));
    auto verdict = co_await viewer.read_verdict();
    EXPECT_TRUE(verdict) << verdict.error().chain();
    EXPECT_EQ(*verdict, 0);
    transport::CloseInfo info = co_await viewer.closed();
    EXPECT_TRUE(info.by_peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "auth");
    EXPECT_FALSE(co_await viewer.receive_frame());
  }

  // Returns the viewer so that its connection stays open while the test looks.
  asio::awaitable<ViewerConnection> input_reaches_the_host() {
    publish_pattern(64, 64, 0);
    ViewerConnection viewer = co_await connect_viewer();
    EXPECT_TRUE(co_await viewer.authenticate(HOST_PASSWORD));
    // Named, not temporaries: g++ 12 destroys temporaries in a co_await expression twice.
    const transport::InputMsg move = transport::MouseMove{0.5f, 0.25f};
    const transport::InputMsg text = transport::Text{"¿qué tal?"};
    EXPECT_TRUE(co_await viewer.send(move));
    EXPECT_TRUE(co_await viewer.send(text));
    // Raw bytes follow the same stream: KeyRaw down, VK_RETURN.
    const std::uint8_t key_raw[] = {9, 1, 0x0D, 0};
    EXPECT_TRUE(co_await viewer.send_raw(key_raw));
    co_return viewer;
  }
};

TEST_F(ViewerConnectionTest, RightPasswordGivesFramesThatRebuildTheScreen) {
  run(frames_rebuild_the_screen());
  EXPECT_EQ(counter_->load(), 1u);  // the session ends only when a frame cannot be sent
}

TEST_F(ViewerConnectionTest, WrongPasswordGivesVerdictZeroAndCloseReasonAuth) {
  // A different password, and the right one in lower case.
  run(wrong_password_is_refused("ABCDEF"));
  run(wrong_password_is_refused("k7m2pq"));
  EXPECT_EQ(counter_->load(), 0u);
}

TEST_F(ViewerConnectionTest, ViewerMessagesReachTheHostInOrder) {
  ViewerConnection viewer = run(input_reaches_the_host());
  EXPECT_EQ(next_input(), transport::InputMsg(transport::MouseMove{0.5f, 0.25f}));
  EXPECT_EQ(next_input(), transport::InputMsg(transport::Text{"¿qué tal?"}));
  EXPECT_EQ(next_input(), transport::InputMsg(transport::KeyRaw{true, 0x0D}));
}

TEST(AnswerFor, IsSha256OfChallengeThenPassword) {
  // SHA-256 of 32 zero bytes followed by "K7M2PQ", computed independently (sha256sum).
  std::array<std::uint8_t, 32> challenge{};
  auto answer = answer_for(challenge, "K7M2PQ");
  std::string hex;
  for (auto b : answer) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "c149ec2d1f1f64a7d349ad75cc4702c5cdb7b6aac0be00e5dd35c3d490b68781");
}

}  // namespace
}  // namespace tavix::tools
