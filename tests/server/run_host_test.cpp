// Start-up of the run loop: the files it reads and writes, its first lines,
// the rendezvous seam, and refused handshakes.

#include <cerrno>

#include "base/os_error.hpp"
#include "host_fixture.hpp"
#include "server/host_id.hpp"
#include "transport/quic/identity.hpp"

namespace tavix::server::testing {
namespace {

using RunHostTest = HostTest;

// No rendezvous certificate was written, so run_host fails before creating either certificate file
// or logging anything.
TEST_F(RunHostTest, MissingRendezvousCertificateStopsBeforeAnything) {
  auto result = run(run_host("111-222-333", {asio::ip::make_address("127.0.0.1"), 0}, password_, counter_,
                             test_options()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "falta rd-rv-cert.der; cópialo del VPS a esta carpeta (" + os_error_text(ENOENT) + ")");
  EXPECT_FALSE(std::filesystem::exists("rd-host-cert.der"));
  EXPECT_FALSE(std::filesystem::exists("rd-identity-cert.der"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RunHostTest, UnwritableHostCertificateIsTheError) {
  write_rendezvous_cert();
  // A folder with the certificate's name makes writing it fail with EISDIR, and that OS text alone
  // is the error message.
  std::filesystem::create_directory("rd-host-cert.der");
  auto result = run(run_host("111-222-333", {asio::ip::make_address("127.0.0.1"), 0}, password_, counter_,
                             test_options()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), os_error_text(EISDIR));
  EXPECT_FALSE(log_.contains("rd_server"));
}

TEST_F(RunHostTest, PublishesTheHostCertificateAndAnnouncesItself) {
  std::optional<RendezvousContext> handed;
  std::mutex handed_mutex;
  auto options = test_options();
  // Captures the context that run_host hands over; the mutex is needed because the hook runs on a
  // pool thread while the test reads afterwards.
  options.start_rendezvous = [&](RendezvousContext ctx) {
    std::lock_guard lock(handed_mutex);
    handed = std::move(ctx);
  };
  start_host(std::move(options));

  auto identity = tavix::read_file("rd-identity-cert.der");
  ASSERT_TRUE(identity);
  // The published host certificate and the identity certificate have the same bytes.
  EXPECT_EQ(host_cert_, *identity);

  // The listen address as given, port 0, whatever port the system picked.
  ASSERT_NE(host_address_.port(), 0);
  EXPECT_TRUE(log_.contains("info rd_server: anfitrión QUIC en 127.0.0.1:0; esperando al visor…"));
  EXPECT_TRUE(log_.contains("info rd_server: Tu ID: 111-222-333  (" + computer_name() + ")"));

  std::lock_guard lock(handed_mutex);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->host_id, "111-222-333");
  EXPECT_EQ(handed->display_name, computer_name());
  EXPECT_EQ(handed->host_cert_der, host_cert_);
  EXPECT_EQ(handed->endpoint->local_address(), host_address_);
  EXPECT_EQ(handed->kit.password, password_);
  handed.reset();  // lets the endpoint and the channels go when the host stops
}

TEST_F(RunHostTest, FailedHandshakeIsLoggedAndTheHostGoesOn) {
  start_host(test_options());
  // A viewer that trusts another certificate gives up in the handshake.
  auto stranger = transport::generate_identity();
  ASSERT_TRUE(stranger);
  auto ep = new_viewer_endpoint();
  auto refused = run(ep->connect(host_address_, stranger->cert_der));
  EXPECT_FALSE(refused);
  // The host logs asynchronously, so this polls until exactly one refusal line appears.
  ASSERT_TRUE(eventually([&] { return log_.count("warning rd_server: conexión rechazada: ") == 1; }));
  EXPECT_FALSE(log_.contains("visor conectado"));

  // A correct viewer is still admitted afterwards, so the refusal did not stop the host.
  auto v = connect_viewer();
  ASSERT_TRUE(run(v.conn.authenticate(kPassword)));
  EXPECT_TRUE(eventually([&] { return viewers() == 1; }));
}

}  // namespace
}  // namespace tavix::server::testing
