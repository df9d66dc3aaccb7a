/*
 * Checks the byte layout of encode_frame's payload with a reader of its own and LZ4 directly, not
 * the decoder: a 4-byte tile count, 8-byte records of 16-bit x, y, w, h, a 4-byte packed length
 * counting the rest, a 4-byte unpacked size, then one LZ4 block holding the changed tiles' rows in
 * record order. Images are cut into 64-pixel tiles, row by row, with shorter edge tiles. With a
 * previous frame of the same byte length only differing tiles are sent, and an unchanged or
 * zero-size frame gives no payload. Output must not depend on earlier calls or on a reused buffer.
 */
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>

#include "capture/synthetic/synthetic_source.hpp"
#include "transport/frame_encoder.hpp"

namespace tavix::transport {
namespace {

// The defaulted == lets gtest compare records and vectors of them directly.
struct Record {
  std::uint16_t x, y, w, h;
  bool operator==(const Record&) const = default;
};

// The payload read back field by field, independently of the decoder under test.
struct Parsed {
  std::vector<Record> tiles;
  std::uint32_t unpacked_size = 0;
  std::vector<std::uint8_t> pixels;
};

// Little-endian reads; p[3] is widened to 32 bits before shifting by 24 so the shift does not land
// in int's sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads count records of 8 bytes from offset 4, then the packed length and unpacked size, and
// unpacks the LZ4 block that follows them.
Parsed parse(const std::vector<std::uint8_t>& payload) {
  Parsed out;
  const std::uint32_t count = le32(payload.data());
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i, at += 8) {
    out.tiles.push_back({le16(&payload[at]), le16(&payload[at + 2]), le16(&payload[at + 4]),
                         le16(&payload[at + 6])});
  }
  const std::uint32_t packed_length = le32(&payload[at]);
  EXPECT_EQ(payload.size(), at + 4 + packed_length) << "packed_length counts the rest of the payload";
  out.unpacked_size = le32(&payload[at + 4]);
  out.pixels.resize(out.unpacked_size);
  // packed_length - 4 because the packed length also counts the unpacked-size field.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(&payload[at + 8]),
                                    reinterpret_cast<char*>(out.pixels.data()),
                                    static_cast<int>(packed_length - 4),
                                    static_cast<int>(out.unpacked_size));
  EXPECT_EQ(n, static_cast<int>(out.unpacked_size)) << "the LZ4 block unpacks to exactly U bytes";
  return out;
}

std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
  std::vector<std::uint8_t> image(std::size_t{w} * h * 4);
  capture::draw_synthetic_pattern(image, w, h, t);
  return image;
}

// The tile's rows as the payload must carry them.
std::vector<std::uint8_t> tile_bytes(const std::vector<std::uint8_t>& image, std::uint32_t width,
                                     Record t) {
  // Rows t.y to t.y + t.h - 1, each t.w * 4 bytes starting at column t.x.
  std::vector<std::uint8_t> out;
  for (std::uint32_t r = t.y; r < std::uint32_t{t.y} + t.h; ++r) {
    const auto* row = image.data() + (std::size_t{r} * width + t.x) * 4;
    out.insert(out.end(), row, row + std::size_t{t.w} * 4);
  }
  return out;
}

TEST(EncodeFrame, FirstFrameSendsEveryTileInOrder) {
  struct Case {
    std::uint32_t width, height, columns, rows;
  };
  // 1920x1080 gives ceil(1920/64) = 30 columns and ceil(1080/64) = 17 rows; 65x130 gives 2 x 3.
  for (const Case c : {Case{1920, 1080, 30, 17}, Case{65, 130, 2, 3}, Case{1, 1, 1, 1},
                       Case{1280, 720, 20, 12}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const auto image = pattern(c.width, c.height, 0);
    const auto payload = encode_frame(std::nullopt, image, c.width, c.height);
    ASSERT_TRUE(payload.has_value());
    const Parsed p = parse(*payload);
    ASSERT_EQ(p.tiles.size(), std::size_t{c.columns} * c.rows);

    std::vector<std::uint8_t> expected_pixels;
    std::size_t i = 0;
    for (std::uint32_t row = 0; row < c.rows; ++row) {
      for (std::uint32_t col = 0; col < c.columns; ++col, ++i) {
        // Edge tiles take the remainder: at 65 wide the second column is min(64, 1) = 1 pixel.
        const Record want{static_cast<std::uint16_t>(col * 64), static_cast<std::uint16_t>(row * 64),
                          static_cast<std::uint16_t>(std::min(64u, c.width - col * 64)),
                          static_cast<std::uint16_t>(std::min(64u, c.height - row * 64))};
        ASSERT_EQ(p.tiles[i], want) << "tile " << i;
        const auto bytes = tile_bytes(image, c.width, want);
        expected_pixels.insert(expected_pixels.end(), bytes.begin(), bytes.end());
      }
    }
    // A first frame carries every pixel, so the unpacked size is the whole image.
    EXPECT_EQ(p.unpacked_size, std::size_t{c.width} * c.height * 4);
    EXPECT_EQ(p.pixels, expected_pixels);
  }
}

TEST(EncodeFrame, LastTileRowOf1080pIs56HighAndSpansTheWidth) {
  const auto image = pattern(1920, 1080, 0);
  const Parsed p = parse(*encode_frame(std::nullopt, image, 1920, 1080));
  std::uint32_t last_row_width = 0;
  for (const Record& r : p.tiles) {
    // 1080 - 16 * 64 = 56, so the last band starts at y 1024 and is 56 high.
    if (r.y == 1024) {
      EXPECT_EQ(r.h, 56);
      last_row_width += r.w;
    }
  }
  EXPECT_EQ(last_row_width, 1920u);
}

TEST(EncodeFrame, TwoByOneImageIsOneTileOfEightBytes) {
  const std::vector<std::uint8_t> image{1, 2, 3, 255, 4, 5, 6, 255};
  const auto payload = encode_frame(std::nullopt, image, 2, 1);
  ASSERT_TRUE(payload.has_value());
  // Count 1, then one record x 0, y 0, w 2, h 1.
  const std::vector<std::uint8_t> header{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0};
  // 12 header bytes and the 8 bytes of packed length and unpacked size still leave room for the
  // LZ4 block.
  ASSERT_GT(payload->size(), header.size() + 8);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), payload->begin()));
  const Parsed p = parse(*payload);
  EXPECT_EQ(p.unpacked_size, 8u);
  EXPECT_EQ(p.pixels, image);
}

TEST(EncodeFrame, OneChangedPixelSendsOnlyItsTile) {
  struct Case {
    std::uint32_t x, y;
    Record tile;
  };
  // A pixel's tile starts at x and y rounded down to multiples of 64: 1000,500 gives 960,448, and
  // y 1079 falls in the 56-high last band.
  const Case cases[] = {
      {0, 0, {0, 0, 64, 64}},           {63, 63, {0, 0, 64, 64}},
      {64, 0, {64, 0, 64, 64}},         {1000, 500, {960, 448, 64, 64}},
      {1919, 1079, {1856, 1024, 64, 56}}, {5, 1079, {0, 1024, 64, 56}},
  };
  const auto before = pattern(1920, 1080, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y);
    auto after = before;
    after[(std::size_t{c.y} * 1920 + c.x) * 4 + 2] ^= 0x80;  // red only
    const auto payload = encode_frame(std::span<const std::uint8_t>(before), after, 1920, 1080);
    ASSERT_TRUE(payload.has_value());
    const Parsed p = parse(*payload);
    ASSERT_EQ(p.tiles.size(), 1u);
    EXPECT_EQ(p.tiles[0], c.tile);
    EXPECT_EQ(p.pixels, tile_bytes(after, 1920, c.tile));
  }
}

TEST(EncodeFrame, ChangesInSeveralTilesKeepTileOrder) {
  auto before = pattern(1920, 1080, 0);
  auto after = before;
  // Listed out of order, in different rows of one band and in a later band.
  for (auto [x, y] : {std::pair{1900u, 3u}, {70u, 200u}, {700u, 60u}, {10u, 5u}, {650u, 0u}}) {
    after[(std::size_t{y} * 1920 + x) * 4] ^= 1;
  }
  const Parsed p = parse(*encode_frame(std::span<const std::uint8_t>(before), after, 1920, 1080));
  const std::vector<Record> want{
      {0, 0, 64, 64}, {640, 0, 64, 64}, {1856, 0, 64, 64}, {64, 192, 64, 64}};
  EXPECT_EQ(p.tiles, want);
  std::vector<std::uint8_t> pixels;
  for (const Record& r : want) {
    const auto bytes = tile_bytes(after, 1920, r);
    pixels.insert(pixels.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(p.pixels, pixels);
}

// The encoder keeps per-thread buffers and picks how to fill the payload from
// how well the previous frame packed; the bytes must not depend on that.
TEST(EncodeFrame, PayloadDoesNotDependOnEarlierFramesOrTheReusedBuffer) {
  // 64 x 1024 is a single column of 16 tiles.
  const std::vector<std::uint8_t> flat(std::size_t{64} * 1024 * 4, 9);  // packs very well
  std::vector<std::uint8_t> noisy(flat.size());  // random bytes barely pack
  std::mt19937 rng(7);
  for (auto& b : noisy) b = static_cast<std::uint8_t>(rng());
  // Each image is encoded once after a flat frame and once after a noisy one; the two payloads
  // must be equal.
  for (const std::vector<std::uint8_t>* image : {&flat, &std::as_const(noisy)}) {
    (void)encode_frame(std::nullopt, flat, 64, 1024);
    const auto after_flat = encode_frame(std::nullopt, *image, 64, 1024);
    (void)encode_frame(std::nullopt, noisy, 64, 1024);
    const auto after_noisy = encode_frame(std::nullopt, *image, 64, 1024);
    ASSERT_TRUE(after_flat && after_noisy);
    EXPECT_EQ(*after_flat, *after_noisy);
    // With one tile column, tiles hold consecutive image rows, so the unpacked pixels equal the
    // image.
    EXPECT_EQ(parse(*after_flat).pixels, *image);  // one tile column: image order
    // A reused output buffer that held another payload gives the same bytes.
    std::vector<std::uint8_t> reused;
    for (const std::vector<std::uint8_t>* before : {&flat, &std::as_const(noisy)}) {
      // reused first holds another image's payload; the second call must replace it entirely.
      ASSERT_TRUE(encode_frame_into(std::nullopt, *before, 64, 1024, reused));
      ASSERT_TRUE(encode_frame_into(std::nullopt, *image, 64, 1024, reused));
      EXPECT_EQ(reused, *after_flat);
    }
  }
}

TEST(EncodeFrame, NothingToSend) {
  const auto image = pattern(1280, 720, 8);
  const auto copy = image;
  // An identical previous frame means nothing changed, so no payload.
  EXPECT_FALSE(encode_frame(std::span<const std::uint8_t>(copy), image, 1280, 720).has_value())
      << "identical frame";
  EXPECT_FALSE(encode_frame(std::nullopt, image, 0, 720).has_value()) << "zero width";
  EXPECT_FALSE(encode_frame(std::nullopt, image, 1280, 0).has_value()) << "zero height";
  EXPECT_FALSE(encode_frame(std::nullopt, {}, 0, 0).has_value()) << "empty image";
}

TEST(EncodeFrame, PreviousOfAnotherByteLengthIsIgnored) {
  const auto small = pattern(640, 480, 0);
  const auto image = pattern(1280, 720, 0);
  // 640x480 has another byte length, so the previous frame is ignored and all 20 x 12 = 240 tiles
  // are sent.
  const auto payload = encode_frame(std::span<const std::uint8_t>(small), image, 1280, 720);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(parse(*payload).tiles.size(), 20u * 12u);
}

TEST(EncodeFrame, SameByteCountWithOtherShapeIsComparedTileByTile) {
  // A rotated monitor: 128x64 before, 64x128 now, same byte count.
  const auto before = pattern(128, 64, 0);
  // The same bytes read under the new shape match tile for tile, so nothing is sent.
  EXPECT_FALSE(encode_frame(std::span<const std::uint8_t>(before), before, 64, 128).has_value());
  auto after = before;
  // In the 64x128 image, row 100 lies in the tile band from y 64 to 127.
  after[(std::size_t{100} * 64 + 10) * 4] ^= 1;  // pixel (10, 100) of the 64x128 image
  const Parsed p = parse(*encode_frame(std::span<const std::uint8_t>(before), after, 64, 128));
  ASSERT_EQ(p.tiles.size(), 1u);
  EXPECT_EQ(p.tiles[0], (Record{0, 64, 64, 64}));
}

TEST(EncodeFrame, RecordsCarryTheLow16BitsOfPositions) {
  // 65540 = 1024 * 64 + 4, so there are 1025 tiles; tile 1024 starts at 65536, whose low 16 bits
  // are 0, and is 4 wide.
  const std::uint32_t width = 65540;  // the last tile starts at x = 65536
  const std::vector<std::uint8_t> image(std::size_t{width} * 4, 7);
  const Parsed p = parse(*encode_frame(std::nullopt, image, width, 1));
  ASSERT_EQ(p.tiles.size(), 1025u);
  EXPECT_EQ(p.tiles[1023], (Record{65472, 0, 64, 1}));
  EXPECT_EQ(p.tiles[1024], (Record{0, 0, 4, 1}));
}

}  // namespace
}  // namespace tavix::transport
