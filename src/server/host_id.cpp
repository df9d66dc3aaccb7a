/*
 * Loads the host ID from a file, or derives a new one from the clock and stores it there. The
 * file's bytes must pass UTF-8 validation before trimming, because the local decoder reads lengths
 * from lead bytes alone and checks nothing. Trimming walks whole characters in from both ends. A
 * new ID takes the nanoseconds past the current second and prints them as three groups of three
 * digits.
 */
#include "server/host_id.hpp"

#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "transport/utf8.hpp"

namespace tavix::server {
namespace {

// Code points of the Unicode White_Space property: tab through carriage return, space, NEL,
// no-break space, and the listed Unicode space and separator characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i` of valid UTF-8 text; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four; `s` must already be valid UTF-8.
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // For example, 0xC2 0xA0 gives len 2 and c = (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !transport::validate_utf8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_white_space(decode_at(text, begin, len))) begin += len;
  std::size_t end = text.size();
  // The loop stops at `begin`, so text made only of white space yields an empty view.
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character still
    // kept.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::uint32_t subsecond_nanos(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A time before the epoch gives a negative count whose remainder would also be negative, so 0 is
  // returned instead.
  if (since_epoch < 0) return 0;
  return static_cast<std::uint32_t>(since_epoch % 1'000'000'000);
}

std::string derive_id(std::uint32_t n) {
  // For example, 123456789 gives "123-456-789" and 5 gives "000-000-005".
  return fmt::format("{:03}-{:03}-{:03}", n / 1'000'000, (n / 1'000) % 1'000, n % 1'000);
}

std::string load_or_create_id(const std::filesystem::path& path) {
  if (auto content = read_utf8_file(path)) {
    const std::string_view id = trim_white_space(*content);
    // A file that is missing, unreadable, not UTF-8, or only white space falls through to a new
    // ID.
    if (!id.empty()) return std::string(id);
  }
  std::string id = derive_id(subsecond_nanos(std::chrono::system_clock::now()));
  std::error_code ignored;
  // Errors from creating the folder are ignored; such a failure shows up as the write below
  // failing.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto written = write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), false);
      !written) {
    log::server().warn("no se pudo guardar el ID en {}: {}", path.string(), written.error().message());
  }
  // The new ID is returned even when it could not be stored, so the next start derives a different
  // one.
  return id;
}

}  // namespace tavix::server
