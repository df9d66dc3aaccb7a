#pragma once
// TLS 1.3 credentials and sessions for QUIC: the server side presents the
// host certificate, the client side trusts exactly one certificate and names
// the server "localhost". No ALPN on either side.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gnutls/gnutls.h>

#include "base/error.hpp"

struct ngtcp2_crypto_conn_ref;

namespace tavix::transport::detail {

using Credentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// The host certificate (a chain of one) with its PKCS#8 key; fails on a
// malformed certificate or key, or a key that does not match.
Result<Credentials> make_server_credentials(std::span<const std::uint8_t> cert_der,
                                            std::span<const std::uint8_t> key_der);

// A trust store holding exactly `trusted_der`; fails when it cannot be parsed.
Result<Credentials> make_client_credentials(std::span<const std::uint8_t> trusted_der);

struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

Result<Session> make_server_session(const Credentials& creds, ngtcp2_crypto_conn_ref* ref);
Result<Session> make_client_session(const Credentials& creds, ngtcp2_crypto_conn_ref* ref);

// The DER of the certificate the peer presented, empty when none.
std::vector<std::uint8_t> peer_certificate(gnutls_session_t session);

}  // namespace tavix::transport::detail
