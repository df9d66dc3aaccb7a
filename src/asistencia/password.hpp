#pragma once
// The one-time password drawn at every start and never stored.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tavix::asistencia {

inline constexpr std::string_view PASSWORD_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t PASSWORD_LENGTH = 6;

// Six characters of the alphabet from the system's secure random source.
Result<std::string> generate_password();

// The password that six random bytes stand for (each byte mod 32).
std::string password_from_bytes(std::span<const std::uint8_t, PASSWORD_LENGTH> bytes);

}  // namespace tavix::asistencia
