/*
 * Builds GnuTLS certificate credentials and TLS 1.3 sessions for the QUIC transport. The two
 * credential makers load either the host's own certificate and key, or a single trusted
 * certificate, into a newly allocated credentials object. The two session makers create a session
 * on those credentials, hand it to ngtcp2's GnuTLS crypto layer and add the settings for their
 * side. Any step that fails returns a failure, and a partly built session is released through its
 * Session owner.
 */
#include "transport/quic/tls.hpp"

#include <cstring>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/quic/gnutls_error.hpp"

namespace tavix::transport::detail {
namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// SNI and certificate verification both use this one name, so the trusted certificate must be
// valid for it.
constexpr const char* kServerName = "localhost";

// Wraps the span without copying; the datum only borrows the bytes, so they must outlive each call
// it is passed to.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                        static_cast<unsigned>(bytes.size())};
}

// The shared_ptr owns the handle and frees it with gnutls_certificate_free_credentials when the
// last copy goes; on failure nothing was allocated.
Result<Credentials> allocate() {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0)
    return fail(gnutls_error("credenciales TLS", rc));
  return Credentials(raw, gnutls_certificate_free_credentials);
}

Result<Session> new_session(unsigned flags, const Credentials& creds,
                            ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t raw = nullptr;
  if (int rc = gnutls_init(&raw, flags); rc < 0) return fail(gnutls_error("sesión TLS", rc));
  // Taking ownership right after init means every failed step below deinitializes the session on
  // return.
  Session session(raw);
  if (int rc = gnutls_priority_set_direct(raw, kPriority, nullptr); rc < 0)
    return fail(gnutls_error("prioridades TLS", rc));
  if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds.get()); rc < 0)
    return fail(gnutls_error("credenciales TLS", rc));
  // ngtcp2's GnuTLS crypto callbacks find the connection through this pointer, so `ref` must stay
  // valid as long as the session.
  gnutls_session_set_ptr(raw, ref);
  return session;
}

}  // namespace

Result<Credentials> make_server_credentials(std::span<const std::uint8_t> cert_der,
                                            std::span<const std::uint8_t> key_der) {
  auto creds = allocate();
  if (!creds) return creds;
  gnutls_datum_t cert = datum(cert_der);
  gnutls_datum_t key = datum(key_der);
  // Checks that the key belongs to the certificate.
  if (int rc = gnutls_certificate_set_x509_key_mem2(creds->get(), &cert, &key, GNUTLS_X509_FMT_DER,
                                                    nullptr, GNUTLS_PKCS_PLAIN);
      rc < 0)
    return fail(gnutls_error("identidad del host no válida", rc));
  return creds;
}

Result<Credentials> make_client_credentials(std::span<const std::uint8_t> trusted_der) {
  auto creds = allocate();
  if (!creds) return creds;
  gnutls_datum_t ca = datum(trusted_der);
  // The call returns how many certificates it loaded, so zero means the input held none even
  // though it did not fail.
  int rc = gnutls_certificate_set_x509_trust_mem(creds->get(), &ca, GNUTLS_X509_FMT_DER);
  if (rc < 0) return fail(gnutls_error("certificado de confianza no válido", rc));
  if (rc == 0) return fail("certificado de confianza no válido: no contiene ningún certificado");
  return creds;
}

Result<Session> make_server_session(const Credentials& creds, ngtcp2_crypto_conn_ref* ref) {
  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to send or expect one.
  auto session = new_session(GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA, creds, ref);
  if (!session) return session;
  if (ngtcp2_crypto_gnutls_configure_server_session(session->get()) != 0)
    return fail("no se pudo preparar la sesión TLS del servidor");
  // No client certificate is requested; the viewer proves itself later.
  gnutls_certificate_server_set_request(session->get(), GNUTLS_CERT_IGNORE);
  return session;
}

Result<Session> make_client_session(const Credentials& creds, ngtcp2_crypto_conn_ref* ref) {
  auto session = new_session(GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA, creds, ref);
  if (!session) return session;
  if (ngtcp2_crypto_gnutls_configure_client_session(session->get()) != 0)
    return fail("no se pudo preparar la sesión TLS del cliente");
  gnutls_session_t s = session->get();
  if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, kServerName, std::strlen(kServerName));
      rc < 0)
    return fail(gnutls_error("nombre del servidor", rc));
  // Standard path validation against the trust store, for the name "localhost".
  gnutls_session_set_verify_cert(s, kServerName, 0);
  return session;
}

// The first entry is the certificate the peer itself presented; its bytes are copied because the
// list belongs to the session.
std::vector<std::uint8_t> peer_certificate(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return {};
  return std::vector<std::uint8_t>(certs[0].data, certs[0].data + certs[0].size);
}

}  // namespace tavix::transport::detail
