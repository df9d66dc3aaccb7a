// Speed of the frame encoder on 1080p synthetic frames, next to the two limits
// it should approach: a plain memcmp (nothing changed) and one LZ4 compression
// of the same tile data (everything changed).

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>

#include "capture/synthetic/synthetic_source.hpp"
#include "transport/frame_encoder.hpp"

namespace {

// Pixels take four bytes each, so one frame is 1920 × 1080 × 4 = 8,294,400 bytes, computed in
// std::size_t.
constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::size_t frame_bytes = std::size_t{width} * height * 4;

std::vector<std::uint8_t> pattern(std::uint32_t t) {
  std::vector<std::uint8_t> image(frame_bytes);
  tavix::capture::draw_synthetic_pattern(image, width, height, t);
  return image;
}

// Both reference frames are drawn once, on first call, and shared by every benchmark, so drawing
// never falls inside a timed loop.
const std::vector<std::uint8_t>& frame_t0() {
  static const auto image = pattern(0);
  return image;
}
const std::vector<std::uint8_t>& frame_t4() {
  static const auto image = pattern(4);
  return image;
}

// An image cut into tiles in payload order: the bytes the encoder compresses
// when every tile changed.
std::vector<std::uint8_t> gathered_tiles(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> out;
  out.reserve(frame_bytes);
  // Tiles are 64×64 and are visited one row of tiles after another, each tile's rows appended in
  // turn. 1920 splits into 30 full columns, while 1080 leaves a last tile row of 1080 − 16×64 = 56
  // rows, so the output totals frame_bytes.
  for (std::uint32_t ty = 0; ty < height; ty += 64) {
    for (std::uint32_t tx = 0; tx < width; tx += 64) {
      const std::uint32_t w = std::min(64u, width - tx), h = std::min(64u, height - ty);
      for (std::uint32_t r = ty; r < ty + h; ++r) {
        const auto* row = image.data() + (std::size_t{r} * width + tx) * 4;
        out.insert(out.end(), row, row + std::size_t{w} * 4);
      }
    }
  }
  return out;
}

// Only the last iteration's payload size is kept for the counter, and an empty result counts as 0.
// Bytes processed counts input frames, not payload, so the rates line up with the memcmp and LZ4
// runs.
void encode(benchmark::State& state, const std::vector<std::uint8_t>& previous,
            const std::vector<std::uint8_t>& current) {
  std::size_t payload = 0;
  for (auto _ : state) {
    auto out = tavix::transport::encode_frame(std::span<const std::uint8_t>(previous), current,
                                              width, height);
    payload = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
  state.counters["payload_bytes"] = static_cast<double>(payload);
}

void BM_EncodeEveryTileChanged(benchmark::State& state) { encode(state, frame_t0(), frame_t4()); }

// A screen-like picture that LZ4 packs well (flat areas, repeated strokes), in
// two versions that differ in every tile, for the common case next to the
// nearly incompressible synthetic pattern.
std::vector<std::uint8_t> screen_like(std::uint8_t shade) {
  std::vector<std::uint8_t> image(frame_bytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Strokes fill rows with y % 20 below 12 and 3 of every 11 columns along a slant. The rest
      // is a grey that rises by 2 every 64 rows, so shade 220 reaches at most 220 + 16×2 = 252.
      // For y = 0, x = 0 gives 0 and is a stroke (value 30), while x = 1 gives 7 and is
      // background.
      const bool stroke = (y % 20) < 12 && ((x * 7 + y * 3) % 11) < 3;
      const std::uint8_t v = stroke ? 30 : static_cast<std::uint8_t>(shade + (y / 64) * 2);
      std::uint8_t* p = image.data() + (std::size_t{y} * width + x) * 4;
      p[0] = v;
      p[1] = v;
      p[2] = v;
      p[3] = 255;
    }
  }
  return image;
}

void BM_EncodeEveryTileChangedScreenLike(benchmark::State& state) {
  // Strokes match in both versions, but the background differs by 20 in each pixel. Every 64-row
  // tile holds background rows, so every tile differs.
  encode(state, screen_like(200), screen_like(220));
}

void BM_EncodeOnePixelChanged(benchmark::State& state) {
  auto changed = frame_t0();
  // Flips every bit of the second byte of pixel (1000, 700), in tile column 15, tile row 10, so
  // exactly one tile differs.
  changed[(std::size_t{700} * width + 1000) * 4 + 1] ^= 0xFF;
  encode(state, frame_t0(), changed);
}

void BM_EncodeNothingChanged(benchmark::State& state) {
  // A distinct buffer with equal bytes, so the comparison walks two memory areas, as the memcmp
  // baseline does.
  const auto copy = frame_t0();
  encode(state, frame_t0(), copy);
}

void BM_EncodeFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    // No previous frame is passed, which takes the first-frame path; no payload counter is
    // recorded here.
    auto out = tavix::transport::encode_frame(std::nullopt, frame_t4(), width, height);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}

void BM_MemcmpWholeFrame(benchmark::State& state) {
  const auto copy = frame_t0();
  for (auto _ : state) {
    int r = std::memcmp(frame_t0().data(), copy.data(), frame_bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}

void lz4_compress(benchmark::State& state, const std::vector<std::uint8_t>& image) {
  const auto input = gathered_tiles(image);
  // The input is gathered once, outside the loop. LZ4_compressBound gives the worst-case size, so
  // the output buffer is never too small. input.size() equals frame_bytes, which matches the
  // bytes-processed figure.
  const int bound = LZ4_compressBound(static_cast<int>(input.size()));
  std::vector<char> out(static_cast<std::size_t>(bound));
  int packed = 0;
  for (auto _ : state) {
    packed = LZ4_compress_default(reinterpret_cast<const char*>(input.data()), out.data(),
                                  static_cast<int>(input.size()), bound);
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
  state.counters["packed_bytes"] = packed;
}

void BM_Lz4CompressTileData(benchmark::State& state) { lz4_compress(state, frame_t4()); }
void BM_Lz4CompressTileDataScreenLike(benchmark::State& state) { lz4_compress(state, screen_like(220)); }

// The capture side's cost per synthetic frame, for reference.
void BM_DrawSyntheticPattern(benchmark::State& state) {
  std::vector<std::uint8_t> image(frame_bytes);
  std::uint32_t t = 0;
  for (auto _ : state) {
    // t grows by 4 per iteration so each frame is new, and every frame is drawn into the same
    // buffer without reallocation.
    tavix::capture::draw_synthetic_pattern(image, width, height, t += 4);
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
}

BENCHMARK(BM_EncodeEveryTileChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeEveryTileChangedScreenLike)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOnePixelChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeNothingChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFirstFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcmpWholeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4CompressTileData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4CompressTileDataScreenLike)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawSyntheticPattern)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
