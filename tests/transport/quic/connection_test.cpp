// Stream limits, closing, resets, and what a peer sees when things end.
#include <string>

#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace tavix::transport::testing {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class ConnectionTest : public ConnectedPairTest {};

// One stream's worth: a number written, the stream finished.
asio::awaitable<Result<>> send_number(std::shared_ptr<QuicConnection> conn, std::uint8_t n) {
  auto s = co_await conn->open_uni();
  if (!s) co_return fail(s.error());
  std::uint8_t b[2] = {n, static_cast<std::uint8_t>(~n)};
  if (auto ok = co_await (*s)->write_all(b); !ok) co_return ok;
  co_return co_await (*s)->finish();
}

asio::awaitable<std::vector<int>> receive_numbers(std::shared_ptr<QuicConnection> conn, int count) {
  std::vector<int> seen;
  for (int i = 0; i < count; ++i) {
    auto s = co_await conn->accept_uni();
    if (!s) break;
    std::uint8_t b[2];
    if (!co_await (*s)->read_exact(b)) break;
    if (b[1] == static_cast<std::uint8_t>(~b[0])) seen.push_back(b[0]);
  }
  co_return seen;
}

TEST_F(ConnectionTest, StreamsBeyondThePeersLimitWaitAndAllComplete) {
  constexpr int kStreams = 150;  // the peer allows 100 at a time
  auto received = spawn(receive_numbers(pair_.server, kStreams));
  std::vector<std::future<Result<>>> senders;
  for (int i = 0; i < kStreams; ++i)
    senders.push_back(spawn(send_number(pair_.client, static_cast<std::uint8_t>(i))));
  for (auto& f : senders) {
    auto ok = wait(f);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().chain());
  }
  auto seen = wait(received);
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kStreams));
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i % 256);
}

TEST_F(ConnectionTest, ApplicationCloseReachesThePeerWithCodeAndReason) {
  // A stream the server is reading when the close arrives.
  auto bidi = run(pair_.client->open_bidi());
  ASSERT_TRUE(bidi);
  ASSERT_TRUE(run(bidi->send->write_all(bytes("x"))));
  auto srv = run(pair_.server->accept_bidi());
  ASSERT_TRUE(srv);
  std::uint8_t one;
  ASSERT_TRUE(run(srv->recv->read_exact(std::span(&one, 1))));

  pair_.client->close(0, "auth");
  CloseInfo seen = run(pair_.server->closed());
  EXPECT_TRUE(seen.by_peer);
  EXPECT_TRUE(seen.application);
  EXPECT_EQ(seen.code, 0u);
  EXPECT_EQ(seen.reason, "auth");

  CloseInfo own = run(pair_.client->closed());
  EXPECT_FALSE(own.by_peer);
  EXPECT_EQ(own.reason, "auth");

  auto read = run(srv->recv->read_exact(std::span(&one, 1)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "conexión cerrada por el par (código 0): auth");
  auto accepted = run(pair_.server->accept_uni());
  EXPECT_FALSE(accepted);
  auto opened = run(pair_.client->open_uni());
  EXPECT_FALSE(opened);
}

TEST_F(ConnectionTest, ResetAndStopSendingSurfaceAsErrorsOfTheOtherSide) {
  auto bidi = run(pair_.client->open_bidi());
  ASSERT_TRUE(bidi);
  ASSERT_TRUE(run(bidi->send->write_all(bytes("abc"))));
  auto srv = run(pair_.server->accept_bidi());
  ASSERT_TRUE(srv);

  // The client abandons its sending half: the server's read fails with the code.
  dynamic_cast<QuicSendStream&>(*bidi->send).reset(7);
  std::uint8_t buf[10];
  auto read = run(srv->recv->read_exact(buf));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("7"), std::string::npos) << read.error().message();

  // The client stops reading: the server's writes fail. (ngtcp2 0.12 does not
  // tell the STOP_SENDING code, so only the fact is checked.)
  dynamic_cast<QuicRecvStream&>(*bidi->recv).stop(9);
  Result<> write;
  for (int i = 0; i < 200 && write; ++i) {
    write = run(srv->send->write_all(bytes("data")));
    if (write) run(sleep(std::chrono::milliseconds(10)));
  }
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message().find("dejó de leer"), std::string::npos)
      << write.error().message();

  // The connection itself is unharmed.
  EXPECT_TRUE(run(send_number(pair_.client, 1)));
  EXPECT_EQ(run(receive_numbers(pair_.server, 1)), std::vector<int>{1});
}

TEST_F(ConnectionTest, DroppingEveryHandleClosesTheConnection) {
  auto server_side = pair_.server;
  pair_.client.reset();
  CloseInfo seen = run(server_side->closed());
  EXPECT_TRUE(seen.by_peer);
  EXPECT_EQ(seen.code, 0u);
}

TEST_F(ConnectionTest, ClosingTheEndpointEndsAcceptAndItsConnections) {
  server_->close();
  EXPECT_FALSE(run(server_->accept()).has_value());
  CloseInfo seen = run(pair_.client->closed());
  EXPECT_TRUE(seen.by_peer);
  EXPECT_FALSE(run(pair_.server->open_uni()));
}

TEST_F(ConnectionTest, GarbageDatagramsAreDroppedHarmlessly) {
  asio::ip::udp::socket junk(io_, loopback());
  const std::vector<std::vector<std::uint8_t>> datagrams = {
      {},                                     // empty
      {0x40},                                 // a short header and nothing else
      std::vector<std::uint8_t>(1200, 0xc0),  // a long header full of nonsense
      std::vector<std::uint8_t>(1200, 0x00),
      {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 0x08},   // a version nobody speaks, cut short
  };
  for (const auto& d : datagrams) junk.send_to(asio::buffer(d), server_->local_address());
  // An unknown version in a full-size Initial gets a version negotiation reply.
  std::vector<std::uint8_t> other_version(1200, 0);
  const std::uint8_t header[] = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  std::copy(std::begin(header), std::end(header), other_version.begin());
  junk.send_to(asio::buffer(other_version), server_->local_address());
  std::vector<std::uint8_t> reply(1500);
  asio::ip::udp::endpoint from;
  junk.non_blocking(false);
  std::size_t n = junk.receive_from(asio::buffer(reply), from);
  ASSERT_GE(n, 7u);
  EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);  // version 0: negotiation
  EXPECT_TRUE(run(send_number(pair_.client, 5)));
  EXPECT_EQ(run(receive_numbers(pair_.server, 1)), std::vector<int>{5});
}

}  // namespace
}  // namespace tavix::transport::testing
