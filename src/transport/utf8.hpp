#pragma once
// Strict UTF-8 validation: overlong forms, surrogates and values above
// U+10FFFF are invalid.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavix::transport {

// Succeeds when `bytes` are valid UTF-8; otherwise the error describes where
// and why (e.g. "secuencia UTF-8 inválida en el byte 3").
Result<> validate_utf8(std::span<const std::uint8_t> bytes);
inline Result<> validate_utf8(std::string_view text) {
  return validate_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Length of the longest prefix of `text` of at most `max_bytes` bytes that
// does not cut a character in two (for valid UTF-8 input).
std::size_t utf8_floor(std::string_view text, std::size_t max_bytes);

}  // namespace tavix::transport
