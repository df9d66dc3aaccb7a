// Data on streams of both kinds, both ways, between two endpoints.
#include <cstring>
#include <string>

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace tavix::transport::testing {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

asio::awaitable<Result<std::string>> read_string(RecvStream& r, std::size_t n) {
  std::string out(n, '\0');
  auto ok = co_await r.read_exact(std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
  if (!ok) co_return fail(ok.error());
  co_return out;
}

class StreamsTest : public QuicTest {
 protected:
  void SetUp() override {
    auto id = generate_identity();
    ASSERT_TRUE(id) << id.error().chain();
    identity_ = *id;
    server_ = server_endpoint(identity_);
    client_ = client_endpoint(identity_.cert_der);
    pair_ = run(connect_pair(server_, client_));
    ASSERT_TRUE(pair_.client && pair_.server);
  }
  HostIdentity identity_;
  std::shared_ptr<Endpoint> server_, client_;
  Pair pair_;
};

TEST_F(StreamsTest, HandshakePresentsTheServerCertificate) {
  EXPECT_EQ(pair_.client->peer_certificate_der(), identity_.cert_der);
  EXPECT_TRUE(pair_.server->peer_certificate_der().empty());  // no client certificate
  EXPECT_EQ(pair_.server->peer_address().port(), client_->local_address().port());
  EXPECT_EQ(pair_.client->peer_address(), server_->local_address());
}

TEST_F(StreamsTest, BothKindsCarryDataBothWaysAndFinishIsEndOfStream) {
  run([&]() -> asio::awaitable<void> {
    // Server to client on a unidirectional stream.
    auto uni = co_await pair_.server->open_uni();
    EXPECT_TRUE(uni);
    EXPECT_TRUE(co_await (*uni)->write_all(bytes("hola ")));
    EXPECT_TRUE(co_await (*uni)->write_all(bytes("visor")));
    EXPECT_TRUE(co_await (*uni)->finish());
    auto in = co_await pair_.client->accept_uni();
    EXPECT_TRUE(in);
    auto text = co_await read_string(**in, 10);
    EXPECT_EQ(text.value_or("?"), "hola visor");
    auto past_end = co_await read_string(**in, 1);
    EXPECT_FALSE(past_end);
    if (!past_end) {
      EXPECT_EQ(past_end.error().message(), "el stream terminó antes de tiempo");
    }

    // Client to server and back on a bidirectional stream.
    auto bidi = co_await pair_.client->open_bidi();
    EXPECT_TRUE(bidi);
    EXPECT_TRUE(co_await bidi->send->write_all(bytes("pregunta")));
    auto srv = co_await pair_.server->accept_bidi();
    EXPECT_TRUE(srv);
    EXPECT_EQ((co_await read_string(*srv->recv, 8)).value_or("?"), "pregunta");
    EXPECT_TRUE(co_await srv->send->write_all(bytes("respuesta")));
    EXPECT_TRUE(co_await srv->send->finish());
    EXPECT_EQ((co_await read_string(*bidi->recv, 9)).value_or("?"), "respuesta");
    // A read across the end gets the bytes that exist, then the premature end.
    EXPECT_TRUE(co_await bidi->send->write_all(bytes("ab")));
    EXPECT_TRUE(co_await bidi->send->finish());
    auto partial = co_await read_string(*srv->recv, 3);
    EXPECT_FALSE(partial);
  }());
}

}  // namespace
}  // namespace tavix::transport::testing
