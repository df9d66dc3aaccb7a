/*
 * Validates UTF-8 and finds cut points that keep characters whole. validate_utf8 reads each lead
 * byte to get the sequence length and the allowed range of the second byte, and fails with the
 * offset of the bad sequence. utf8_floor moves a byte limit back over continuation bytes.
 */
#include "transport/utf8.hpp"

#include <fmt/format.h>

namespace tavix::transport {

Result<> validate_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are never accepted, and neither are 0x80–0xBF or F5–FF as lead bytes; they all
    // reach the else branch.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;        // overlong
      else if (b == 0xED) hi = 0x9F;   // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;        // overlong
      else if (b == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
      return fail(fmt::format("secuencia UTF-8 inválida en el byte {}", i));
    }
    // Length is checked before any continuation byte is read; for a trailing E2 82, i + 3 > 2
    // reports "incompleta" at byte 0.
    if (i + len > n) return fail(fmt::format("secuencia UTF-8 incompleta en el byte {}", i));
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) {
      return fail(fmt::format("secuencia UTF-8 inválida en el byte {}", i));
    }
    for (std::size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return fail(fmt::format("secuencia UTF-8 inválida en el byte {}", i));
    }
    i += len;
  }
  return {};
}

std::size_t utf8_floor(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace tavix::transport
