// Idle timeout and keep-alive, watched through a relay that counts packets.
#include <gtest/gtest.h>

#include "quic_fixture.hpp"
#include "udp_relay.hpp"

namespace tavix::transport::testing {
namespace {

using namespace std::chrono_literals;

// Every test here uses a 1.5 s idle timeout. Only the keep-alive interval varies, and 0ms is
// passed for the side that is meant to stay silent.
TransportSettings short_timers(std::chrono::milliseconds keep_alive) {
  TransportSettings s;
  s.idle_timeout = 1500ms;
  s.keep_alive_outgoing = keep_alive;
  return s;
}

// Unlike ConnectedPairTest, this fixture only makes an identity. Each test builds its own
// endpoints, so it can choose the timers and put a relay in the path.
class TimersTest : public QuicTest {
 protected:
  void SetUp() override {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    identity_ = *id;
  }
  HostIdentity identity_;
};

TEST_F(TimersTest, IdleIncomingConnectionIsClosedByTheTimeoutWithoutHostKeepAlives) {
  auto server = server_endpoint(identity_, short_timers(10s));  // server side never keeps alive
  auto client = client_endpoint(identity_.cert_der, short_timers(0ms));  // a silent viewer
  // The client connects to the relay rather than to the server, so every datagram the server sends
  // passes through the relay's counter.
  auto relay = std::make_shared<UdpRelay>(io_, server->local_address());
  relay->start();

  auto client_conn = run(client->connect(relay->address()));
  ASSERT_TRUE(client_conn) << client_conn.error().chain();
  auto server_conn = run(accept_one(server));
  ASSERT_TRUE(server_conn) << server_conn.error().chain();

  run(sleep(500ms));  // handshake tail (acks, path MTU probes) settles
  // The count after the 500 ms pause is the baseline. Any later increase means the server sent
  // something while the connection was idle.
  const int before = relay->from_server();
  const auto quiet_from = std::chrono::steady_clock::now();
  CloseInfo info = run((*server_conn)->closed(), std::chrono::seconds(10));
  const auto waited = std::chrono::steady_clock::now() - quiet_from;

  EXPECT_FALSE(info.by_peer);
  EXPECT_FALSE(info.application);
  EXPECT_GE(waited, 900ms);  // 1.5 s after the last packet, of which 0.5 s had passed
  EXPECT_EQ(relay->from_server(), before) << "the host sent packets on an idle connection";
  // An idle close says nothing to the peer, which times out on its own.
  run(sleep(300ms));
  EXPECT_EQ(relay->from_server(), before);
  // Once the idle close has happened, accept_uni must fail with a message containing "inactiva".
  auto read = run((*server_conn)->accept_uni());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("inactiva"), std::string::npos) << read.error().message();
  relay->stop();
}

TEST_F(TimersTest, IdleOutgoingConnectionStaysUpThroughKeepAlives) {
  auto server = server_endpoint(identity_, short_timers(10s));
  auto client = client_endpoint(identity_.cert_der, short_timers(300ms));
  auto pair = run(connect_pair(server, client));
  ASSERT_TRUE(pair.client && pair.server);
  // 4 s is more than twice the 1.5 s idle timeout. The connection survives only if the client's
  // 300 ms keep-alives keep both sides' idle timers from expiring.
  run(sleep(4s));  // well past the 1.5 s idle timeout
  auto out = run(pair.client->open_uni());
  ASSERT_TRUE(out);
  std::uint8_t b = 42;
  // One byte on a new stream proves the connection still works at both ends after the wait.
  ASSERT_TRUE(run((*out)->write_all(std::span(&b, 1))));
  ASSERT_TRUE(run((*out)->finish()));
  auto in = run(pair.server->accept_uni());
  ASSERT_TRUE(in) << in.error().chain();
  std::uint8_t got = 0;
  EXPECT_TRUE(run((*in)->read_exact(std::span(&got, 1))));
  EXPECT_EQ(got, 42);
}

TEST_F(TimersTest, SilentIncomingHandshakeFailsAtTheIdleTimeout) {
  auto server = server_endpoint(identity_, short_timers(10s));
  auto client = client_endpoint(identity_.cert_der, short_timers(0ms));
  auto relay = std::make_shared<UdpRelay>(io_, server->local_address());
  relay->forward_only(1);  // the first Initial arrives, then nothing
  relay->start();

  auto connecting = spawn(client->connect(relay->address()));
  auto incoming = run(server->accept());
  ASSERT_TRUE(incoming);
  const auto start = std::chrono::steady_clock::now();
  // The handshake gets up to 10 s. It must fail no sooner than 1 s, and its error chain must
  // mention "inactiva".
  auto hs = run((*incoming)->handshake(), std::chrono::seconds(10));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(hs);
  EXPECT_NE(hs.error().chain().find("inactiva"), std::string::npos) << hs.error().chain();
  (void)wait(connecting, std::chrono::seconds(10));  // the client may think itself connected
  relay->stop();
}

// Pins every default of TransportSettings, so changing any default shows up here. For example,
// conn_recv_window is 2^62 − 1 = 4,611,686,018,427,387,903.
TEST(TransportSettingsTest, DefaultsAreTheHostsValues) {
  const TransportSettings s;
  EXPECT_EQ(s.idle_timeout, 30'000ms);
  EXPECT_EQ(s.keep_alive_outgoing, 10'000ms);
  EXPECT_EQ(s.max_bidi_streams, 100u);
  EXPECT_EQ(s.max_uni_streams, 100u);
  EXPECT_EQ(s.stream_recv_window, 1'250'000u);
  EXPECT_EQ(s.conn_recv_window, (1ull << 62) - 1);
  EXPECT_EQ(s.conn_send_window, 10'000'000u);
  EXPECT_EQ(s.initial_packet_size, 1200u);
  EXPECT_EQ(s.max_packet_size, 1452u);
}

}  // namespace
}  // namespace tavix::transport::testing
