/*
 * Checks a viewer's password answer and runs the admission exchange. check_answer hashes the
 * challenge followed by the password while holding the password lock, then compares the digest
 * with every answer byte. authenticate_viewer opens the host stream, sends a fresh challenge,
 * reads the 32-byte answer from the viewer's first stream and sends a one-byte verdict. A refused
 * viewer gets its host stream finished and its connection closed.
 */
#include "server/authentication.hpp"

#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "base/log.hpp"
#include "base/secure_random.hpp"
#include "transport/socket_address.hpp"

namespace tavix::server {
namespace {

// Compares every byte, so the time taken tells nothing about where the
// answer went wrong.
bool equal_all_bytes(std::span<const std::uint8_t, ANSWER_SIZE> a,
                     std::span<const std::uint8_t, ANSWER_SIZE> b) {
  unsigned diff = 0;
  // Any differing byte leaves a bit set in diff; a mismatch at the last byte still runs all 32
  // iterations.
  for (std::size_t i = 0; i < ANSWER_SIZE; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool check_answer(PasswordState& password, std::span<const std::uint8_t, CHALLENGE_SIZE> challenge,
                  std::span<const std::uint8_t, ANSWER_SIZE> answer) {
  std::array<std::uint8_t, ANSWER_SIZE> digest{};
  bool hashed;
  {
    std::lock_guard lock(password.mutex);
    std::vector<std::uint8_t> input(challenge.begin(), challenge.end());
    input.insert(input.end(), password.password.begin(), password.password.end());
    // A nonzero hash result leaves hashed false, so check_answer refuses without comparing.
    hashed = gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), digest.data()) == 0;
    gnutls_memset(input.data(), 0, input.size());  // the password does not linger in freed memory
  }
  return hashed && equal_all_bytes(digest, answer);
}

asio::awaitable<std::optional<AdmittedStreams>> authenticate_viewer(transport::Connection& conn,
                                                                    asio::ip::udp::endpoint peer,
                                                                    PasswordState& password,
                                                                    const RandomFill& random) {
  const std::string who = transport::format_socket_address(peer);
  auto& log = log::server();

  auto opened = co_await conn.open_uni();
  if (!opened) {
    log.warn("no se pudo abrir stream a {}: {}", who, opened.error().message());
    co_return std::nullopt;
  }
  AdmittedStreams streams;
  streams.host = std::move(*opened);

  // A challenge that is not secure random could be predicted and a recorded
  // answer replayed, so without random bytes the viewer is not served at all.
  std::array<std::uint8_t, CHALLENGE_SIZE> challenge{};
  // A non-empty caller-supplied fill takes precedence; an empty one falls back to the system
  // source.
  if (auto drawn = (random ? random : RandomFill(fill_secure_random))(challenge); !drawn) {
    log.warn("{}: no se pudo generar el reto: {}", who, drawn.error().message());
    co_return std::nullopt;
  }
  if (auto sent = co_await streams.host->write_all(challenge); !sent) {
    log.warn("{}: no se pudo enviar el reto: {}", who, sent.error().message());
    co_return std::nullopt;
  }

  std::array<std::uint8_t, ANSWER_SIZE> answer{};
  auto accepted = co_await conn.accept_uni();
  if (accepted) {
    streams.viewer = std::move(*accepted);
    // A failed accept and a short read both leave viewer empty, so the single check below covers
    // either case.
    if (auto got = co_await streams.viewer->read_exact(answer); !got) streams.viewer.reset();
  }
  if (!streams.viewer) {
    log.warn("{}: no llegó la respuesta de autenticación", who);
    co_return std::nullopt;
  }

  const bool ok = check_answer(password, challenge, answer);
  const std::uint8_t verdict = ok ? 1 : 0;
  // If the verdict cannot be sent, the session ends, even for a correct answer.
  if (auto sent = co_await streams.host->write_all(std::span(&verdict, 1)); !sent) co_return std::nullopt;

  if (ok) {
    log.info("visor {} autenticado", who);
    co_return streams;
  }
  log.warn("visor {} RECHAZADO: contraseña incorrecta", who);
  (void)co_await streams.host->finish();
  conn.close(0, "auth");
  co_return std::nullopt;
}

}  // namespace tavix::server
