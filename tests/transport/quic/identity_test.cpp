// The host identity on disk and the host endpoint built from it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "quic_fixture.hpp"

namespace tavix::transport::testing {
namespace {

namespace fs = std::filesystem;

// Relative names, so they resolve inside the test's temporary current directory.
const char* kCert = "rd-identity-cert.der";
const char* kKey = "rd-identity-key.der";

// A file that cannot be opened yields an empty vector, which the tests use as "nothing there".
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates first, so the file holds exactly these bytes.
void spit(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test runs in a fresh folder that is its current directory, as the
// data folder is for the host.
class IdentityTest : public QuicTest {
 protected:
  // mkdtemp replaces the XXXXXX with a unique name and creates the directory. Changing into it
  // makes kCert and kKey land there, as the host's data folder would.
  void SetUp() override {
    old_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "tavix-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the temporary directory before deleting it, so later tests do not run in a removed
    // working directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Builds a host endpoint on loopback. As the tests show, it loads or creates the identity files
  // in the current directory, and `rendezvous` is a certificate it must accept.
  Result<HostEndpoint> host(std::span<const std::uint8_t> rendezvous) {
    return make_host_endpoint(io_.get_executor(), loopback(), rendezvous, fast_settings());
  }
  fs::path old_, dir_;
};

// The first host() call must generate and save an identity, and the second must load the same
// files without rewriting the key.
TEST_F(IdentityTest, CreatedOnceThenLoadedAndPresentedUnchanged) {
  auto rv = generate_identity();
  ASSERT_TRUE(rv);
  std::vector<std::uint8_t> first_cert;
  {
    log::Capture logs;
    auto h = host(rv->cert_der);
    ASSERT_TRUE(h) << h.error().chain();
    EXPECT_TRUE(logs.contains("info rd_transport: identidad nueva generada y guardada"));
    EXPECT_FALSE(logs.contains("cargada"));
    first_cert = h->host_cert_der;
    EXPECT_EQ(slurp(kCert), first_cert);
    EXPECT_FALSE(slurp(kKey).empty());
    struct stat st {};
    ASSERT_EQ(::stat(kKey, &st), 0);
    // Only the permission bits are compared, so file-type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is for its owner only";
  }
  const auto key_before = slurp(kKey);
  log::Capture logs;
  auto h = host(rv->cert_der);
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_TRUE(logs.contains("info rd_transport: identidad cargada de disco"));
  EXPECT_EQ(h->host_cert_der, first_cert);
  EXPECT_EQ(slurp(kKey), key_before);

  // A viewer trusting exactly the host certificate sees those bytes.
  auto viewer = client_endpoint({});
  auto c = run(viewer->connect(h->endpoint->local_address(), first_cert));
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ((*c)->peer_certificate_der(), first_cert);
  // Accepting on the host side finishes the handshake there too, so no half-open connection is
  // left behind.
  EXPECT_TRUE(run(accept_one(h->endpoint)));
}

TEST_F(IdentityTest, OneFileMissingRegeneratesBoth) {
  // Each round first makes sure both files exist, then removes one of them. Every time the result
  // must be a completely new certificate and key pair, written to both files.
  for (const char* missing : {kCert, kKey}) {
    auto first = load_or_create_identity(kCert, kKey);
    ASSERT_TRUE(first);
    fs::remove(missing);
    log::Capture logs;
    auto second = load_or_create_identity(kCert, kKey);
    ASSERT_TRUE(second);
    EXPECT_TRUE(logs.contains("identidad nueva generada y guardada")) << missing;
    EXPECT_NE(second->cert_der, first->cert_der) << missing;
    EXPECT_NE(second->key_der, first->key_der) << missing;
    EXPECT_EQ(slurp(kCert), second->cert_der);
    EXPECT_EQ(slurp(kKey), second->key_der);
  }
}

TEST_F(IdentityTest, KeyOfAnotherCertificateFailsAndLeavesTheFilesAlone) {
  auto rv = generate_identity();
  auto other = generate_identity();
  ASSERT_TRUE(rv && other);
  ASSERT_TRUE(load_or_create_identity(kCert, kKey));
  // Replaces the key with one from an unrelated identity, so the certificate and key on disk no
  // longer match.
  spit(kKey, other->key_der);
  const auto cert_before = slurp(kCert);
  auto h = host(rv->cert_der);
  ASSERT_FALSE(h);
  // The failure must not regenerate or overwrite either file.
  EXPECT_EQ(slurp(kCert), cert_before);
  EXPECT_EQ(slurp(kKey), other->key_der);
}

TEST_F(IdentityTest, UnreadableFileIsAnErrorAndNothingIsRegenerated) {
  ASSERT_TRUE(load_or_create_identity(kCert, kKey));
  // A folder where the key should be: its metadata exists but it cannot be read.
  fs::remove(kKey);
  // A directory with the key's name exists but cannot be read as a file, so loading must fail with
  // an OS error instead of treating the key as missing.
  fs::create_directory(kKey);
  const auto cert_before = slurp(kCert);
  auto id = load_or_create_identity(kCert, kKey);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("(os error "), std::string::npos) << id.error().message();
  EXPECT_EQ(slurp(kCert), cert_before);
}

TEST_F(IdentityTest, BadRendezvousCertificateIsAnError) {
  // Three bytes that are no DER certificate must make endpoint creation fail.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(host(junk));
}

TEST(GeneratedCertificateTest, IsASelfSignedP256LocalhostCertificateValidUntil4096) {
  auto id = generate_identity();
  ASSERT_TRUE(id);
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // The datum points into cert_der without copying it, so `id` must outlive the import.
  gnutls_datum_t der{id->cert_der.data(), static_cast<unsigned>(id->cert_der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);

  // GnuTLS reports X.509 v3 as 3.
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  // The raw coordinates are allocated by GnuTLS and are only needed for the curve check.
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157'766'400);  // 1975-01-01T00:00:00Z
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67'090'118'400);  // 4096-01-01T00:00:00Z

  char name[256];
  size_t len = sizeof name;
  unsigned san_type = 0;
  // Index 0 must be a DNS name equal to localhost, and index 1 must not exist, so there is exactly
  // one alternative name.
  ASSERT_GE(gnutls_x509_crt_get_subject_alt_name2(crt, 0, name, &len, &san_type, nullptr), 0);
  EXPECT_EQ(san_type, static_cast<unsigned>(GNUTLS_SAN_DNSNAME));
  EXPECT_EQ(std::string(name, len), "localhost");
  len = sizeof name;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name2(crt, 1, name, &len, &san_type, nullptr), 0);

  gnutls_datum_t subject{}, issuer{};
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(crt, &subject), 0);
  ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(crt, &issuer), 0);
  // Equal raw subject and issuer names mean the certificate is self-issued, and the verify call
  // below checks that its own key signed it.
  EXPECT_EQ(std::vector<std::uint8_t>(subject.data, subject.data + subject.size),
            std::vector<std::uint8_t>(issuer.data, issuer.data + issuer.size));
  unsigned status = 0;
  // The certificate is passed as its own single trusted CA.
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, 0, &status), 0);
  EXPECT_EQ(status, 0u) << "signed by its own key";

  // The same fixed common name for every host.
  auto again = generate_identity();
  ASSERT_TRUE(again);
  gnutls_x509_crt_t crt2;
  gnutls_x509_crt_init(&crt2);
  gnutls_datum_t der2{again->cert_der.data(), static_cast<unsigned>(again->cert_der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt2, &der2, GNUTLS_X509_FMT_DER), 0);
  gnutls_datum_t subject2{};
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(crt2, &subject2), 0);
  // Two separate generations must give byte-identical subject names.
  EXPECT_EQ(std::vector<std::uint8_t>(subject.data, subject.data + subject.size),
            std::vector<std::uint8_t>(subject2.data, subject2.data + subject2.size));
  // Frees the DER names GnuTLS allocated, then releases both certificate objects.
  for (auto* d : {&subject, &issuer, &subject2}) gnutls_free(d->data);
  gnutls_x509_crt_deinit(crt2);
  gnutls_x509_crt_deinit(crt);
}

}  // namespace
}  // namespace tavix::transport::testing
