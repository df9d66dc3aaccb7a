/*
 * Creates and stores the host's TLS identity. generate_identity makes a P-256 ECDSA key and a
 * self-signed certificate for one DNS name, then returns both as DER: the certificate, and the key
 * as unencrypted PKCS#8. load_or_create_identity reads both files when both exist; otherwise it
 * generates an identity for "localhost" and writes the certificate file, then the key file. The
 * helpers turn a calendar year into a time_t and move GnuTLS-allocated buffers into vectors.
 */
#include "transport/quic/identity.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/log.hpp"
#include "base/files.hpp"
#include "transport/quic/gnutls_error.hpp"

namespace tavix::transport {
namespace {

using detail::gnutls_error;

// The same name in every host certificate; nobody checks it.
constexpr const char* kCommonName = "tavix-asistencia-host";

// Midnight of 4096 is far beyond a 32-bit time_t.
static_assert(sizeof(std::time_t) >= 8, "the certificate validity reaches the year 4096");

// Seconds since the epoch at January 1 of year y, UTC. For example, y = 1975 is 1826 days, which
// gives 157766400.
std::time_t utc_midnight(int y) {
  using namespace std::chrono;
  return static_cast<std::time_t>(
      duration_cast<seconds>(sys_days{year{y} / January / 1}.time_since_epoch()).count());
}


// Setting data to nullptr after gnutls_free lets the same datum be reused for the key export.
std::vector<std::uint8_t> take_datum(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

}  // namespace

Result<HostIdentity> generate_identity(const char* dns_name) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // The guards deinit the handles on every early return; each is given its handle only after init
  // succeeds.
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, void (*)(gnutls_x509_privkey_t)>
      key_guard(nullptr, gnutls_x509_privkey_deinit);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)> crt_guard(
      nullptr, gnutls_x509_crt_deinit);

  if (int rc = gnutls_x509_privkey_init(&key); rc < 0) return fail(gnutls_error("clave", rc));
  key_guard.reset(key);
  if (int rc = gnutls_x509_privkey_generate(
          key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return fail(gnutls_error("no se pudo generar la clave", rc));

  if (int rc = gnutls_x509_crt_init(&crt); rc < 0) return fail(gnutls_error("certificado", rc));
  crt_guard.reset(crt);

  std::uint8_t serial[16];
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0)
    return fail(gnutls_error("número de serie", rc));
  // For example, a first byte of 0x80 becomes 0x00 and then 0x01, so the serial is positive and
  // never starts with a zero byte.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte

  const char* step = nullptr;
  int rc = 0;
  // Records only the first failing step and its code. Later setters still run but cannot overwrite
  // it.
  auto check = [&](const char* what, int r) {
    if (r < 0 && rc == 0) {
      rc = r;
      step = what;
    }
  };
  check("versión", gnutls_x509_crt_set_version(crt, 3));
  check("número de serie", gnutls_x509_crt_set_serial(crt, serial, sizeof serial));
  check("inicio de validez", gnutls_x509_crt_set_activation_time(crt, utc_midnight(1975)));
  check("fin de validez", gnutls_x509_crt_set_expiration_time(crt, utc_midnight(4096)));
  check("nombre", gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName,
                                                static_cast<unsigned>(std::strlen(kCommonName))));
  check("nombre alternativo",
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name,
                                             static_cast<unsigned>(std::strlen(dns_name)),
                                             GNUTLS_FSAN_SET));
  check("clave pública", gnutls_x509_crt_set_key(crt, key));
  check("uso de la clave", gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE));
  // The certificate signs itself, serving as its own issuer.
  check("firma", gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0));
  if (rc < 0) return fail(gnutls_error(std::string("certificado: ") + step, rc));

  HostIdentity id;
  gnutls_datum_t der{};
  if (int r = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der); r < 0)
    return fail(gnutls_error("no se pudo serializar el certificado", r));
  id.cert_der = take_datum(der);
  // The key is exported without a password.
  if (int r = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN, &der);
      r < 0)
    return fail(gnutls_error("no se pudo serializar la clave", r));
  id.key_der = take_datum(der);
  return id;
}

Result<HostIdentity> load_or_create_identity(const std::filesystem::path& cert_file,
                                             const std::filesystem::path& key_file) {
  // Both files must exist. If either is missing, a new identity is generated and written to both
  // paths.
  if (file_exists(cert_file) && file_exists(key_file)) {
    HostIdentity id;
    auto cert = read_file(cert_file);
    if (!cert) return fail(std::move(cert.error()));
    auto key = read_file(key_file);
    if (!key) return fail(std::move(key.error()));
    id.cert_der = std::move(*cert);
    id.key_der = std::move(*key);
    log::transport().info("identidad cargada de disco");
    return id;
  }

  // "localhost" is the name that outgoing connections check the server against.
  auto id = generate_identity("localhost");
  if (!id) return id;
  if (auto w = write_file(cert_file, id->cert_der, false); !w) return fail(w.error());
  // If writing the certificate fails, the key file is not written.
  if (auto w = write_file(key_file, id->key_der, true); !w) return fail(w.error());
  log::transport().info("identidad nueva generada y guardada");
  return id;
}

}  // namespace tavix::transport
