#include "transport/frame_encoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <lz4.h>

namespace tavix::transport {
namespace {

struct Tile {
  std::uint32_t x, y, w, h;
};

// Per-thread scratch reused across frames, so encoding a frame allocates
// nothing but its payload once the buffers have grown to the frame size.
struct Scratch {
  LZ4_stream_t lz4_state;
  std::unique_ptr<std::uint8_t[]> gathered;  // unpacked tile pixels
  std::size_t gathered_capacity = 0;
  std::unique_ptr<char[]> packed;  // LZ4 output before it goes into the payload
  std::size_t packed_capacity = 0;
  bool last_packed_well = true;  // whether the last payload packed to under half
  std::vector<Tile> tiles;
  std::vector<std::uint8_t> band_changed;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Grows an uninitialised buffer; its old contents are not kept.
template <class T>
T* ensure(std::unique_ptr<T[]>& buffer, std::size_t& capacity, std::size_t size) {
  if (capacity < size) {
    buffer.reset(new T[size]);
    capacity = size;
  }
  return buffer.get();
}

void store_u16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Appends the tiles of one band (tile row) that differ between prev and cur.
// The band's rows are contiguous in both images, so an unchanged band costs one
// memcmp; otherwise rows are compared whole and only a differing row is looked
// at tile by tile. A tile found changed is not compared again.
void find_changed_tiles_in_band(const std::uint8_t* prev, const std::uint8_t* cur, std::size_t stride,
                                std::uint32_t width, std::uint32_t band_y, std::uint32_t band_h,
                                Scratch& s) {
  const std::size_t band_offset = band_y * stride;
  if (std::memcmp(prev + band_offset, cur + band_offset, band_h * stride) == 0) return;

  const std::uint32_t columns = (width + TILE_SIZE - 1) / TILE_SIZE;
  s.band_changed.assign(columns, 0);
  std::uint32_t changed = 0;
  for (std::uint32_t r = 0; r < band_h && changed < columns; ++r) {
    const std::size_t row = band_offset + r * stride;
    if (std::memcmp(prev + row, cur + row, stride) == 0) continue;
    for (std::uint32_t c = 0; c < columns; ++c) {
      if (s.band_changed[c]) continue;
      const std::uint32_t x = c * TILE_SIZE;
      const std::size_t bytes = std::size_t{std::min(TILE_SIZE, width - x)} * 4;
      const std::size_t at = row + std::size_t{x} * 4;
      if (std::memcmp(prev + at, cur + at, bytes) != 0) {
        s.band_changed[c] = 1;
        ++changed;
      }
    }
  }
  for (std::uint32_t c = 0; c < columns; ++c) {
    if (s.band_changed[c]) {
      const std::uint32_t x = c * TILE_SIZE;
      s.tiles.push_back({x, band_y, std::min(TILE_SIZE, width - x), band_h});
    }
  }
}

void all_tiles_in_band(std::uint32_t width, std::uint32_t band_y, std::uint32_t band_h, Scratch& s) {
  for (std::uint32_t x = 0; x < width; x += TILE_SIZE) {
    s.tiles.push_back({x, band_y, std::min(TILE_SIZE, width - x), band_h});
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_frame(
    std::optional<std::span<const std::uint8_t>> previous, std::span<const std::uint8_t> current,
    std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> payload;
  if (!encode_frame_into(previous, current, width, height, payload)) return std::nullopt;
  return payload;
}

bool encode_frame_into(std::optional<std::span<const std::uint8_t>> previous, std::span<const std::uint8_t> current,
                       std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& payload) {
  if (width == 0 || height == 0) return false;
  const std::size_t stride = std::size_t{width} * 4;
  // A size that does not even fit in memory cannot describe the buffer we hold.
  if (height > SIZE_MAX / stride || current.size() < stride * height) return false;
  const bool compare = previous.has_value() && previous->size() == current.size();

  Scratch& s = scratch();
  s.tiles.clear();
  for (std::uint32_t band_y = 0; band_y < height; band_y += TILE_SIZE) {
    const std::uint32_t band_h = std::min(TILE_SIZE, height - band_y);
    if (compare) {
      find_changed_tiles_in_band(previous->data(), current.data(), stride, width, band_y, band_h, s);
    } else {
      all_tiles_in_band(width, band_y, band_h, s);
    }
  }
  if (s.tiles.empty()) return false;

  std::size_t unpacked = 0;
  for (const Tile& t : s.tiles) unpacked += std::size_t{t.w} * t.h * 4;
  // One LZ4 block carries at most LZ4_MAX_INPUT_SIZE bytes (about 2 GB); no
  // screen comes near that, and nothing valid can be sent for such an image.
  if (unpacked > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return false;

  // Gather every changed tile's rows into one contiguous buffer, one copy each.
  std::uint8_t* gathered = ensure(s.gathered, s.gathered_capacity, unpacked);
  std::uint8_t* out = gathered;
  for (const Tile& t : s.tiles) {
    const std::size_t row_bytes = std::size_t{t.w} * 4;
    const std::uint8_t* src = current.data() + t.y * stride + std::size_t{t.x} * 4;
    if (t.w == width) {
      // A full-width tile's rows are contiguous in the image.
      std::memcpy(out, src, row_bytes * t.h);
      out += row_bytes * t.h;
      continue;
    }
    for (std::uint32_t r = 0; r < t.h; ++r) {
      std::memcpy(out, src, row_bytes);
      out += row_bytes;
      src += stride;
    }
  }

  const int source_size = static_cast<int>(unpacked);
  const int bound = LZ4_compressBound(source_size);
  const std::size_t tile_count = s.tiles.size();
  const std::size_t header = 4 + tile_count * 8 + 4 + 4;

  // Two ways to the same bytes. A payload that packs well is compressed into
  // scratch and only its few packed bytes are copied; one that barely packs is
  // compressed straight into the payload, because zero-filling a vector of
  // LZ4_compressBound bytes then costs less than copying almost all of them.
  // Consecutive frames pack alike, so the last frame on this thread decides.
  int packed_size = 0;
  if (s.last_packed_well) {
    char* packed = ensure(s.packed, s.packed_capacity, static_cast<std::size_t>(bound));
    packed_size = LZ4_compress_fast_extState(&s.lz4_state, reinterpret_cast<const char*>(gathered),
                                             packed, source_size, bound, 1);
    if (packed_size <= 0) return false;  // cannot happen with a bound-sized output
    payload.resize(header);
    payload.insert(payload.end(), reinterpret_cast<const std::uint8_t*>(packed),
                   reinterpret_cast<const std::uint8_t*>(packed) + packed_size);
  } else {
    payload.resize(header + static_cast<std::size_t>(bound));
    packed_size = LZ4_compress_fast_extState(&s.lz4_state, reinterpret_cast<const char*>(gathered),
                                             reinterpret_cast<char*>(payload.data() + header),
                                             source_size, bound, 1);
    if (packed_size <= 0) return false;
    payload.resize(header + static_cast<std::size_t>(packed_size));
  }
  s.last_packed_well = packed_size < source_size / 2;

  std::uint8_t* p = payload.data();
  store_u32(p, static_cast<std::uint32_t>(tile_count));
  p += 4;
  for (const Tile& t : s.tiles) {
    store_u16(p, t.x);
    store_u16(p + 2, t.y);
    store_u16(p + 4, t.w);
    store_u16(p + 6, t.h);
    p += 8;
  }
  store_u32(p, static_cast<std::uint32_t>(4 + packed_size));
  store_u32(p + 4, static_cast<std::uint32_t>(unpacked));
  return true;
}

}  // namespace tavix::transport
