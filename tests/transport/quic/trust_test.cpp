// Which server certificates an outgoing connection accepts.
#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace tavix::transport::testing {
namespace {

// Each attempt builds a fresh server and client endpoint, so the cases share no connection or
// trust state.
class TrustTest : public QuicTest {
 protected:
  // Connects a client trusting `trusted` to a server presenting `presented`;
  // returns the client's result and whether the server saw a handshake fail.
  Result<std::shared_ptr<QuicConnection>> attempt(const HostIdentity& presented,
                                                  const std::vector<std::uint8_t>& trusted,
                                                  bool* server_failed = nullptr) {
    auto server = server_endpoint(presented);
    auto client = client_endpoint(trusted);
    // The client's connect runs to completion first. The server's accept then reports how its side
    // of the same handshake ended.
    auto c = run(client->connect(server->local_address()));
    auto s = run(accept_one(server));
    // server_failed is optional. With nullptr the server's result is dropped.
    if (server_failed) *server_failed = !s;
    return c;
  }
};

TEST_F(TrustTest, OnlyTheTrustedCertificateForLocalhostIsAccepted) {
  auto trusted = generate_identity();
  auto stranger = generate_identity();  // also "localhost", another key
  auto other_name = generate_identity("otro-nombre.example");
  ASSERT_TRUE(trusted && stranger && other_name);

  // The trusted pair must connect, and the client must see exactly the trusted certificate.
  auto ok = attempt(*trusted, trusted->cert_der);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ((*ok)->peer_certificate_der(), trusted->cert_der);

  struct Case {
    const char* what;
    const HostIdentity& presented;
    const std::vector<std::uint8_t>& trusted;
  } refused[] = {
      {"not issued by the trusted key", *stranger, trusted->cert_der},
      {"trusted, but not for localhost", *other_name, other_name->cert_der},
  };
  // Each refused case must fail on the client with "TLS" in its error chain, and must also make
  // the server's accept fail.
  for (const auto& c : refused) {
    bool server_failed = false;
    auto r = attempt(c.presented, c.trusted, &server_failed);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().chain().find("TLS"), std::string::npos) << c.what << ": " << r.error().chain();
    EXPECT_TRUE(server_failed) << c.what;
  }
}

TEST_F(TrustTest, TrustOverrideReplacesTheDefaultAnchorForOneConnection) {
  auto rendezvous = generate_identity();
  auto host = generate_identity();
  ASSERT_TRUE(rendezvous && host);
  auto server = server_endpoint(*host);
  auto client = client_endpoint(rendezvous->cert_der);
  // The second argument overrides the trust anchor for this connect only. The endpoint itself
  // still trusts the rendezvous certificate.
  auto c = run(client->connect(server->local_address(), host->cert_der));
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_TRUE(run(accept_one(server)));
  // Without the override, the endpoint's own anchor applies, so the host's certificate is refused.
  auto refused = run(client->connect(server->local_address()));
  EXPECT_FALSE(refused);
  (void)run(accept_one(server));
}

TEST_F(TrustTest, UnparseableTrustAnchorIsAnError) {
  EndpointConfig cfg;
  // These bytes do not parse as a certificate, so make_endpoint must refuse the configuration
  // rather than create an endpoint.
  cfg.trusted_cert_der = {0x30, 0x03, 0x01, 0x02, 0x03};
  auto ep = make_endpoint(io_.get_executor(), loopback(), cfg);
  EXPECT_FALSE(ep);
}

}  // namespace
}  // namespace tavix::transport::testing
