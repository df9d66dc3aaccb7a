#pragma once
// Writes a BGRA image (the frame layout) as an 8-bit RGBA PNG file.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"

namespace tavix::tools {

// bgra holds width * height * 4 bytes, rows top to bottom without padding.
Result<> write_png_bgra(const std::filesystem::path& file, std::span<const std::uint8_t> bgra,
                        std::uint32_t width, std::uint32_t height);

}  // namespace tavix::tools
