#pragma once
// A moving test pattern that never touches the screen: every call gives a new
// 1280x720 frame that differs from the previous one in every tile.

#include <cstdint>
#include <span>

#include "capture/capture_source.hpp"

namespace tavix::capture {

class SyntheticSource final : public CaptureSource {
 public:
  static constexpr std::uint32_t width = 1280;
  static constexpr std::uint32_t height = 720;

  Result<std::optional<Frame>> next_frame() override;
  // One entry: index 0, size 0x0, primary.
  Result<std::vector<MonitorInfo>> monitors() override;
  // Accepts any index and changes nothing.
  Result<> set_monitor(std::uint32_t index) override;

 private:
  std::uint32_t t_ = 0;
};

// Draws the pattern for counter t into out (width * height * 4 bytes):
// blue = (x + t) & 255, green = (y + t) & 255, red = (x ^ y) & 255, alpha = 255.
// Any size, so benchmarks and tests can draw it at other resolutions.
void draw_synthetic_pattern(std::span<std::uint8_t> out, std::uint32_t width, std::uint32_t height,
                            std::uint32_t t);

}  // namespace tavix::capture
