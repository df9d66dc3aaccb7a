#pragma once
// The operating system's secure random source.

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace tavix {

// Fills `out` completely with secure random bytes, or fails.
Result<> fill_secure_random(std::span<std::uint8_t> out);

}  // namespace tavix
