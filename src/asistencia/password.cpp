/*
 * Turns six random bytes into a password by taking each byte mod 32 as an alphabet index; 256 is a
 * multiple of 32, so every character is equally likely.
 */
#include "asistencia/password.hpp"

#include <array>

#include "base/secure_random.hpp"

namespace tavix::asistencia {

std::string password_from_bytes(std::span<const std::uint8_t, PASSWORD_LENGTH> bytes) {
  std::string password;
  password.reserve(PASSWORD_LENGTH);
  for (std::uint8_t b : bytes) password += PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.size()];
  return password;
}

Result<std::string> generate_password() {
  std::array<std::uint8_t, PASSWORD_LENGTH> bytes{};
  if (auto ok = fill_secure_random(bytes); !ok) return fail(ok.error());
  return password_from_bytes(bytes);
}

}  // namespace tavix::asistencia
