#pragma once
// The password challenge every viewer must pass before anything else.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "server/password_state.hpp"
#include "server/session_kit.hpp"
#include "transport/connection.hpp"

namespace tavix::server {

inline constexpr std::size_t CHALLENGE_SIZE = 32;
inline constexpr std::size_t ANSWER_SIZE = 32;

// True when `answer` is SHA-256(challenge ‖ current password). All 32 bytes
// are compared whatever the first difference; the password is locked only
// for the computation.
bool check_answer(PasswordState& password, std::span<const std::uint8_t, CHALLENGE_SIZE> challenge,
                  std::span<const std::uint8_t, ANSWER_SIZE> answer);

// The two streams an admitted viewer keeps: the host's (frames go on it) and
// the viewer's first one (its messages come on it).
struct AdmittedStreams {
  std::unique_ptr<transport::SendStream> host;
  std::unique_ptr<transport::RecvStream> viewer;
};

// Sends a fresh challenge, reads the answer and sends the verdict. Returns the
// streams when the viewer is admitted; nullopt when the session must end (the
// reason is logged; a refused viewer's connection is closed with 0 "auth").
asio::awaitable<std::optional<AdmittedStreams>> authenticate_viewer(transport::Connection& conn,
                                                                    asio::ip::udp::endpoint peer,
                                                                    PasswordState& password,
                                                                    const RandomFill& random);

}  // namespace tavix::server
