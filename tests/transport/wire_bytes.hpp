#pragma once
// Helpers for writing expected wire bytes in codec tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tavix::testing {

using Bytes = std::vector<std::uint8_t>;

// The parts one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A string as it travels: u16 little-endian length, then its bytes.
inline Bytes str(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(s.size()), static_cast<std::uint8_t>(s.size() >> 8)};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace tavix::testing
