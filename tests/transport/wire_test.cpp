/*
 * Checks the wire codec's byte layout in both directions. Values go out through
 * CollectingSendStream, which records the bytes and the write calls. They come back through
 * BytesRecvStream over the same bytes. Integers are little-endian, strings are a u16 byte count
 * then UTF-8, and blobs are a u32 count then bytes. Each limit is tried at its edge and one past
 * it.
 */
#include "transport/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/memory_pipe.hpp"
#include "transport/run_coro.hpp"

namespace tavix::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::run_coro;

// Runs the coroutine that write returns against a fresh collecting stream, expects it to succeed
// and returns the bytes it produced.
template <class F>
Bytes written_by(F&& write) {
  CollectingSendStream out;
  auto r = run_coro(write(out));
  EXPECT_TRUE(r) << r.error().message();
  return out.bytes();
}

TEST(Wire, IntegersAreLittleEndianAndOneWriteEach) {
  CollectingSendStream out;
  run_coro([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await write_u8(out, 0xAB));
    EXPECT_TRUE(co_await write_u16(out, 0x1234));
    EXPECT_TRUE(co_await write_u32(out, 0x89ABCDEF));
    EXPECT_TRUE(co_await write_u64(out, 0x0102030405060708ULL));
  }());
  EXPECT_EQ(out.bytes(), (Bytes{0xAB, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89,
                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  // One write call per integer, not one per byte.
  EXPECT_EQ(out.writes(), 4u);

  BytesRecvStream in(out.bytes());
  run_coro([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await read_u8(in), 0xAB);
    EXPECT_EQ(co_await read_u16(in), 0x1234);
    EXPECT_EQ(co_await read_u32(in), 0x89ABCDEFu);
    EXPECT_EQ(co_await read_u64(in), 0x0102030405060708ULL);
    auto past_end = co_await read_u8(in);
    EXPECT_FALSE(past_end);
    if (!past_end) {
      EXPECT_EQ(past_end.error().message(), PIPE_PREMATURE_END);
    }
  }());
}

TEST(Wire, BufferHelpersMatchStreamLayout) {
  Bytes b;
  put_u8(b, 1);
  put_u16(b, 0xFFFE);
  put_u32(b, 7);
  put_u64(b, 1ULL << 56);
  put_f32(b, 1.0f);
  put_blob(b, Bytes{9, 8});
  ASSERT_TRUE(put_string(b, "año"));
  // Offsets: u16 at 1, u32 at 3, u64 at 7 with only its top byte set, f32 at 15 (1.0f is
  // 0x3F800000), blob count at 19 and string count at 25. "año" counts 4 because ñ takes two UTF-8
  // bytes.
  EXPECT_EQ(b, (Bytes{1, 0xFE, 0xFF, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x3F,
                      2, 0, 0, 0, 9, 8, 4, 0, 0x61, 0xC3, 0xB1, 0x6F}));
  EXPECT_EQ(get_u16(b.data() + 1), 0xFFFE);
  EXPECT_EQ(get_u32(b.data() + 3), 7u);
  EXPECT_EQ(get_u64(b.data() + 7), 1ULL << 56);
  EXPECT_EQ(get_f32(b.data() + 15), 1.0f);

  Bytes untouched{42};
  // 65,536 does not fit the u16 count, so put_string fails and must leave the vector as it was.
  auto r = put_string(untouched, std::string(65'536, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cadena demasiado larga");
  EXPECT_EQ(untouched, Bytes{42});
}

TEST(Wire, StringsCountBytes) {
  EXPECT_EQ(written_by([](auto& s) { return write_string(s, "año"); }),
            (Bytes{0x04, 0x00, 0x61, 0xC3, 0xB1, 0x6F}));
  EXPECT_EQ(written_by([](auto& s) { return write_string(s, ""); }), (Bytes{0, 0}));

  // 65,535 is the largest u16 count, sent as 0xFF 0xFF.
  const std::string longest(65'535, 'z');
  Bytes wire = written_by([&](auto& s) { return write_string(s, longest); });
  ASSERT_EQ(wire.size(), 65'537u);
  EXPECT_EQ(wire[0], 0xFF);
  EXPECT_EQ(wire[1], 0xFF);
  BytesRecvStream in(wire);
  auto back = run_coro(read_string(in));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, longest);
}

TEST(Wire, OverlongStringIsRefusedWithNothingWritten) {
  CollectingSendStream out;
  auto r = run_coro(write_string(out, std::string(65'536, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cadena demasiado larga");
  EXPECT_TRUE(out.bytes().empty());
}

TEST(Wire, StringReadErrors) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;
  };
  // Cut body: the count says 5 but only 4 bytes follow. Cut length: only one of the two count
  // bytes. 0xC0 0x80 is not valid UTF-8 and is reported at index 1 of the body.
  const Case cases[] = {
      {"cut body", {0x05, 0x00, 'a', 'b', 'c', 'd'}, PIPE_PREMATURE_END},
      {"cut length", {0x05}, PIPE_PREMATURE_END},
      {"invalid utf8", {0x03, 0x00, 'a', 0xC0, 0x80}, "secuencia UTF-8 inválida en el byte 1"},
  };
  for (const auto& c : cases) {
    BytesRecvStream in(c.wire);
    auto r = run_coro(read_string(in));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(Wire, BlobLimit) {
  // Exactly MAX_BLOB bytes are accepted.
  Bytes body(MAX_BLOB, 0x5A);
  Bytes wire = written_by([&](auto& s) { return write_blob(s, body); });
  ASSERT_EQ(wire.size(), 4 + body.size());
  // Little-endian 00 00 10 00 is 0x100000, so MAX_BLOB is 1,048,576 bytes.
  EXPECT_EQ((Bytes{wire.begin(), wire.begin() + 4}), (Bytes{0x00, 0x00, 0x10, 0x00}));
  BytesRecvStream in(wire);
  auto back = run_coro(read_blob(in));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, body);

  // One byte more is refused before any of the body is read.
  Bytes over{0x01, 0x00, 0x10, 0x00, 1, 2, 3};
  BytesRecvStream in_over(over);
  auto refused = run_coro(read_blob(in_over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "blob demasiado grande");
  // Only the 4-byte count was consumed and the 3 body bytes are still there, so the limit is
  // enforced before the body is read.
  EXPECT_EQ(in_over.remaining(), 3u);
}

TEST(Wire, EmptyBlobAndEmptyRead) {
  Bytes wire = written_by([](auto& s) { return write_blob(s, Bytes{}); });
  EXPECT_EQ(wire, (Bytes{0, 0, 0, 0}));
  BytesRecvStream in(wire);
  auto blob = run_coro(read_blob(in));
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->empty());
  // A count of 0 succeeds even at the end of the stream.
  auto nothing = run_coro(read_exact(in, 0));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace tavix::transport
