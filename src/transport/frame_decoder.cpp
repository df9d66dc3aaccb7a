/*
 * Checks a tile-based frame payload and writes its pixels into a BGRA image. The payload is a
 * little-endian tile count, one 8-byte record per tile, a packed length, an unpacked byte count
 * and one LZ4 block. The function checks each of these against the image size and against each
 * other, then unpacks the block into a temporary buffer. Only after every check has passed does it
 * copy rows into `image`, so a failure returns before any image byte changes.
 */
#include "transport/frame_decoder.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <lz4.h>

namespace tavix::transport {
namespace {

// Each byte is widened to 32 bits before shifting. Bytes {0x34, 0x12} give 0x1234.
std::uint32_t load_u16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }

// This is little-endian, like load_u16. The widening keeps the `<< 24` from being done on a
// promoted `int`.
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Holds one decoded tile record. Each field is read from 16 bits but kept as 32 bits, so bounds
// sums such as `x + w` cannot wrap.
struct TileRecord {
  std::uint32_t x, y, w, h;
};

}  // namespace

Result<> apply_frame_payload(std::vector<std::uint8_t>& image, std::uint32_t width,
                             std::uint32_t height, std::span<const std::uint8_t> payload) {
  // The byte length of one image row. A width of 1920 gives 7680.
  const std::size_t stride = std::size_t{width} * 4;
  // The first test keeps the product below from wrapping round for huge sizes.
  if (height > SIZE_MAX / std::max<std::size_t>(stride, 1) || image.size() != stride * height) {
    return fail(fmt::format("la imagen tiene {} bytes y no {}x{}x4", image.size(), width, height));
  }
  // The 4-byte tile count must be readable before anything else.
  if (payload.size() < 4) return fail("fotograma truncado: falta el número de teselas");
  const std::uint32_t tile_count = load_u32(payload.data());
  // An empty frame is rejected, so a later step never has to unpack zero bytes.
  if (tile_count == 0) return fail("fotograma sin teselas");
  // Compare in 64 bits: the records plus the two length fields must fit.
  const std::uint64_t records_end = 4 + std::uint64_t{tile_count} * 8;
  // The extra 8 bytes cover the packed length and unpacked count that follow the records. With 2
  // tiles, records_end is 4 + 16 = 20, so the payload needs at least 28 bytes. This check also
  // limits tile_count to the payload size before the vector below is allocated.
  if (records_end + 8 > payload.size()) {
    return fail(fmt::format("fotograma truncado: {} teselas no caben en {} bytes", tile_count,
                            payload.size()));
  }

  // The records are kept so that the copy loop can run after decompression has succeeded.
  std::vector<TileRecord> tiles(tile_count);
  std::uint64_t expected_unpacked = 0;
  for (std::uint32_t i = 0; i < tile_count; ++i) {
    const std::uint8_t* r = payload.data() + 4 + std::size_t{i} * 8;
    TileRecord t{load_u16(r), load_u16(r + 2), load_u16(r + 4), load_u16(r + 6)};
    // Zero-sized tiles are refused. The sums are done in 64 bits and use `>` on purpose: a tile
    // may end exactly on the image edge. For example, x = 64 and w = 64 fits a 128-wide image.
    if (t.w == 0 || t.h == 0 || std::uint64_t{t.x} + t.w > width ||
        std::uint64_t{t.y} + t.h > height) {
      return fail(fmt::format("tesela {} ({}, {}, {}x{}) fuera de la imagen de {}x{}", i, t.x, t.y,
                              t.w, t.h, width, height));
    }
    // The running total each tile adds to the pixel block. A 64x64 tile adds 16,384 bytes.
    expected_unpacked += std::uint64_t{t.w} * t.h * 4;
    tiles[i] = t;
  }

  // The cast cannot narrow, because records_end was already shown to be at most payload.size().
  const std::size_t packed_at = static_cast<std::size_t>(records_end);
  const std::uint32_t packed_length = load_u32(payload.data() + packed_at);
  const std::size_t block_at = packed_at + 4;
  // packed_length counts the 4-byte unpacked field plus the LZ4 block, and it must cover the rest
  // of the payload exactly. Trailing bytes are an error, as are missing ones.
  if (packed_length < 4 || payload.size() - block_at != packed_length) {
    return fail(fmt::format("longitud empaquetada {} no coincide con los {} bytes restantes",
                            packed_length, payload.size() - block_at));
  }
  const std::uint32_t unpacked = load_u32(payload.data() + block_at);
  // The declared size must match the tiles. A short block would leave image rows unwritten, and a
  // long one would leave pixels unused.
  if (unpacked != expected_unpacked) {
    return fail(fmt::format("tamaño desempaquetado {} distinto de los {} bytes de las teselas",
                            unpacked, expected_unpacked));
  }
  const std::size_t block_size = packed_length - 4;
  // LZ4 takes `int` sizes, so both values must fit before the casts below.
  if (unpacked > static_cast<std::uint32_t>(INT_MAX) || block_size > static_cast<std::size_t>(INT_MAX)) {
    return fail("bloque LZ4 demasiado grande");
  }

  std::vector<std::uint8_t> pixels(unpacked);
  // The block starts after the 4-byte unpacked count. The output capacity is the exact expected
  // size, so LZ4 cannot write past `pixels`.
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + block_at + 4),
                                           reinterpret_cast<char*>(pixels.data()),
                                           static_cast<int>(block_size), static_cast<int>(unpacked));
  // A negative return means the block is malformed or would overflow the capacity.
  if (produced < 0) return fail("bloque LZ4 corrupto");
  // A valid block that is shorter than declared is still refused, so every pixel copied below came
  // from the block.
  if (static_cast<std::uint32_t>(produced) != unpacked) {
    return fail(fmt::format("el bloque LZ4 dio {} bytes en vez de {}", produced, unpacked));
  }

  // `src` walks the unpacked pixels in the same order as the records. Each tile's rows come one
  // after another, top to bottom. Where tiles overlap, a later tile overwrites an earlier one.
  const std::uint8_t* src = pixels.data();
  for (const TileRecord& t : tiles) {
    const std::size_t row_bytes = std::size_t{t.w} * 4;
    // The destination is the tile's top-left pixel. The bounds checks above keep every row of the
    // tile inside `image`.
    std::uint8_t* dst = image.data() + t.y * stride + std::size_t{t.x} * 4;
    for (std::uint32_t r = 0; r < t.h; ++r) {
      std::memcpy(dst, src, row_bytes);
      src += row_bytes;
      dst += stride;
    }
  }
  return {};
}

}  // namespace tavix::transport
