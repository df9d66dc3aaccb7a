#pragma once
// Turns a captured image into the frame payload: the 64x64 tiles that changed
// since the previous image, their pixels packed as one LZ4 block.
//
// Payload layout (little-endian): tile_count u32; per tile x, y, w, h as u16
// (low 16 bits); packed_length u32; then the unpacked byte count U as u32 and
// one LZ4 block that unpacks to U bytes: each tile's rows, top to bottom, in
// tile-record order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavix::transport {

inline constexpr std::uint32_t TILE_SIZE = 64;

// previous, when given, must hold as many bytes as current (otherwise it is
// ignored and the whole image is sent); current holds width * height * 4 BGRA
// bytes. Returns nullopt when no tile changed, for an empty image, and for a
// current buffer that is shorter than width * height * 4.
std::optional<std::vector<std::uint8_t>> encode_frame(
    std::optional<std::span<const std::uint8_t>> previous, std::span<const std::uint8_t> current,
    std::uint32_t width, std::uint32_t height);

// The same, writing the payload into `payload` (replacing its content) so a
// caller that encodes frame after frame reuses one buffer instead of
// allocating and clearing megabytes each time. Returns false where
// encode_frame returns nullopt; `payload` is then unspecified.
bool encode_frame_into(std::optional<std::span<const std::uint8_t>> previous, std::span<const std::uint8_t> current,
                       std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& payload);

}  // namespace tavix::transport
