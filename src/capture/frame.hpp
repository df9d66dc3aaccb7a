#pragma once
// One captured image: BGRA pixels, rows top to bottom without padding.

#include <cstdint>
#include <vector>

namespace tavix::capture {

struct Frame {
  // width * height * 4 bytes, each pixel blue, green, red, alpha.
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace tavix::capture
