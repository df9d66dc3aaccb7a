#include "capture/synthetic/synthetic_source.hpp"

#include <bit>
#include <cstring>

namespace tavix::capture {

void draw_synthetic_pattern(std::span<std::uint8_t> out, std::uint32_t width, std::uint32_t height,
                            std::uint32_t t) {
  static_assert(std::endian::native == std::endian::little, "pixels are packed as little-endian words");
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = out.data() + y * stride;
    // Blue and red depend on x, green on y only: one 32-bit word per pixel,
    // in a loop the compiler turns into vector code.
    const std::uint32_t green = ((y + t) & 0xFFu) << 8;
    const std::uint32_t base = 0xFF000000u | green;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t pixel = base | ((x + t) & 0xFFu) | (((x ^ y) & 0xFFu) << 16);
      std::memcpy(row + std::size_t{x} * 4, &pixel, 4);
    }
  }
}

Result<std::optional<Frame>> SyntheticSource::next_frame() {
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.data.resize(std::size_t{width} * height * 4);
  draw_synthetic_pattern(frame.data, width, height, t_);
  t_ += 4;  // wraps modulo 2^32
  return frame;
}

Result<std::vector<MonitorInfo>> SyntheticSource::monitors() {
  return std::vector<MonitorInfo>{MonitorInfo{.index = 0, .width = 0, .height = 0, .primary = true}};
}

Result<> SyntheticSource::set_monitor(std::uint32_t /*index*/) { return {}; }

}  // namespace tavix::capture
