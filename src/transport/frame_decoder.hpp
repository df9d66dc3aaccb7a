#pragma once
// Applies a frame payload (see frame_encoder.hpp) to a copy of the image, as a
// viewer does. Every field is checked before the image is touched, so a
// truncated or corrupt payload fails with an error and leaves the image as it was.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavix::transport {

// image holds width * height * 4 BGRA bytes and receives the payload's tiles.
Result<> apply_frame_payload(std::vector<std::uint8_t>& image, std::uint32_t width,
                             std::uint32_t height, std::span<const std::uint8_t> payload);

}  // namespace tavix::transport
