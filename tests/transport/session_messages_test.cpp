/*
 * Checks the session wire format for viewer input events and for frame messages. Every event type
 * is written, compared with exact bytes, then decoded back through decode, which also reports how
 * many bytes the reader left unread. Further tests cover lenient decoding of odd values, exact
 * error texts, the size caps on text blobs and clipboard file lists, several messages in a row
 * over an in-memory pipe, and the frame header with its size cap.
 */
#include "transport/session_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "transport/memory_pipe.hpp"
#include "transport/run_coro.hpp"
#include "transport/wire_bytes.hpp"
#include "transport/wire.hpp"

namespace tavix::transport {
namespace {

using tavix::testing::Bytes;
using tavix::testing::concat;
using testing::run_coro;


// left receives the stream's unread byte count after the attempt, which shows whether a refused
// message was read past its header.
Result<InputMsg> decode(const Bytes& wire, std::size_t* left = nullptr) {
  BytesRecvStream in(wire);
  auto r = run_coro(read_viewer_message(in));
  if (left != nullptr) *left = in.remaining();
  return r;
}

TEST(SessionMessages, EveryViewerMessageRoundTrips) {
  const struct {
    InputMsg msg;
    Bytes wire;
  } cases[] = {
      {MouseMove{1.0f, 0.5f}, {0x01, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x3F}},
      {MouseButton{2, true}, {0x02, 0x02, 0x01}},
      {Key{U'ñ', false}, {0x03, 0xF1, 0x00, 0x00, 0x00, 0x00}},
      {KeyNamed{17, true}, {0x04, 0x11, 0x01}},
      {Text{"año"}, {0x05, 0x04, 0x00, 0x00, 0x00, 0x61, 0xC3, 0xB1, 0x6F}},
      {KeyCombo{true, false, true, false, U'c'}, {0x06, 1, 0, 1, 0, 0x63, 0, 0, 0}},
      {Scroll{-1.0f, 2.0f, true}, {0x07, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x40, 0x01}},
      {KeyComboNamed{false, true, false, true, 3}, {0x08, 0, 1, 0, 1, 3}},
      {KeyRaw{true, 0x0D}, {0x09, 0x01, 0x0D, 0x00}},
      {SetClipboard{""}, {0x0A, 0, 0, 0, 0}},
      {SetClipboardFiles{{"C:\\a", "b"}}, {0x0B, 2, 0, 0, 0, 4, 0, 0, 0, 'C', ':', '\\', 'a', 1, 0, 0, 0, 'b'}},
      {SetClipboardFiles{}, {0x0B, 0, 0, 0, 0}},
  };
  // The wire tag is the variant index plus one. For example, Text{"año"} is tag 5, then a 4-byte
  // length of 4, then 'a', the two bytes of ñ, and 'o'.
  for (const auto& c : cases) {
    CollectingSendStream out;
    ASSERT_TRUE(run_coro(write_viewer_message(out, c.msg)));
    EXPECT_EQ(out.bytes(), c.wire) << "tag " << c.msg.index() + 1;
    EXPECT_EQ(out.writes(), 1u);
    std::size_t left = 99;
    auto back = decode(c.wire, &left);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.msg) << "tag " << c.msg.index() + 1;
    // No bytes may be left over, which shows the decoder reads exactly the encoded length.
    EXPECT_EQ(left, 0u);
  }
}

// Odd values are mapped instead of refused. A surrogate, or a code point above U+10FFFF, becomes
// U+FFFD. Any nonzero flag byte reads as true, for example 0x02 for MouseButton, 0xFF and 0x80 in
// KeyCombo, and 0x7F for Scroll.
TEST(SessionMessages, LenientDecoding) {
  const struct {
    Bytes wire;
    InputMsg expected;
  } cases[] = {
      {{0x03, 0x00, 0xD8, 0x00, 0x00, 0x01}, Key{U'\uFFFD', true}},   // surrogate
      {{0x03, 0x00, 0x00, 0x11, 0x00, 0x00}, Key{U'\uFFFD', false}},  // above U+10FFFF
      {{0x03, 0xFF, 0xFF, 0x10, 0x00, 0x00}, Key{U'\U0010FFFF', false}},
      {{0x02, 0x00, 0x02}, MouseButton{0, true}},
      {{0x09, 0x01, 0x0D, 0x00}, KeyRaw{true, 0x000D}},
      {{0x06, 0xFF, 0x00, 0x80, 0x00, 0x00, 0xDC, 0x00, 0x00}, KeyCombo{true, false, true, false, U'\uFFFD'}},
      {{0x06, 0, 0, 0, 0, 0, 0, 0, 0}, KeyCombo{}},
      {{0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F}, Scroll{0, 0, true}},
  };
  for (const auto& c : cases) {
    auto r = decode(c.wire);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(SessionMessages, DecoderErrors) {
  // Holds a 4-byte length of 2, then a lead byte followed by a byte that cannot continue it. It is
  // reused as the payload of text, clipboard and path fields.
  const Bytes bad_utf8{0x02, 0, 0, 0, 0xC3, 0x28};
  const struct {
    const char* name;
    Bytes wire;
    std::string error;
  } cases[] = {
      {"tag 0", {0x00}, "evento de entrada desconocido: 0"},
      {"tag 12", {0x0C}, "evento de entrada desconocido: 12"},
      {"tag 255", {0xFF, 1, 2, 3}, "evento de entrada desconocido: 255"},
      {"no tag", {}, PIPE_PREMATURE_END},
      {"cut fixed message", {0x01, 0, 0, 0x80, 0x3F, 0, 0, 0}, PIPE_PREMATURE_END},
      {"cut blob", {0x05, 3, 0, 0, 0, 'a'}, PIPE_PREMATURE_END},
      {"text utf8", concat({{0x05}, bad_utf8}), "texto no es UTF-8 válido: secuencia UTF-8 inválida en el byte 0"},
      {"clipboard utf8", concat({{0x0A}, bad_utf8}),
       "SetClipboard no es UTF-8 válido: secuencia UTF-8 inválida en el byte 0"},
      {"path utf8", concat({{0x0B, 2, 0, 0, 0, 1, 0, 0, 0, 'a'}, bad_utf8}),
       "ruta no es UTF-8 válida: secuencia UTF-8 inválida en el byte 0"},
      {"path list cut", {0x0B, 2, 0, 0, 0, 1, 0, 0, 0, 'a'}, PIPE_PREMATURE_END},
  };
  // Each error must be the field name's prefix joined to the validator's message. Cut-off input
  // must give PIPE_PREMATURE_END.
  for (const auto& c : cases) {
    auto r = decode(c.wire);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(SessionMessages, BlobLimitForTexts) {
  for (std::uint8_t tag : {std::uint8_t{0x05}, std::uint8_t{0x0A}}) {
    // The length 0x00100000 is 1,048,576. Because decoding succeeds with exactly MAX_BLOB bytes,
    // this is the largest blob accepted for both tag 5 and tag 0x0A.
    Bytes wire = concat({{tag, 0x00, 0x00, 0x10, 0x00}, Bytes(MAX_BLOB, 'x')});
    auto accepted = decode(wire);
    ASSERT_TRUE(accepted) << accepted.error().message();
    const auto& text = tag == 0x05 ? std::get<Text>(*accepted).text : std::get<SetClipboard>(*accepted).text;
    EXPECT_EQ(text.size(), MAX_BLOB);

    std::size_t left = 0;
    // The length 0x00100001 is one over the cap. It is refused after the header alone, so 'x' and
    // 'y' are still unread.
    auto refused = decode({tag, 0x01, 0x00, 0x10, 0x00, 'x', 'y'}, &left);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "blob demasiado grande");
    EXPECT_EQ(left, 2u);  // the body was not touched
  }
}

TEST(SessionMessages, ClipboardFileCountLimit) {
  // 100,000 empty paths are accepted.
  Bytes wire{0x0B, 0xA0, 0x86, 0x01, 0x00};
  // Each empty path is a 4-byte zero length, hence 4 × 100,000 bytes after the count 0x000186A0 =
  // 100,000.
  wire.resize(wire.size() + 4 * 100'000, 0);
  auto accepted = decode(wire);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(std::get<SetClipboardFiles>(*accepted).paths.size(), 100'000u);

  // One more is refused before any path is read: the paths stay in the stream.
  Bytes over{0x0B, 0xA1, 0x86, 0x01, 0x00, 1, 0, 0, 0, 'p'};
  std::size_t left = 0;
  auto refused = decode(over, &left);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "demasiados ficheros en SetClipboardFiles");
  EXPECT_EQ(left, 5u);
}

// Messages follow each other directly on one stream, and the stream's end
// between two messages shows as the read error of the next one.
TEST(SessionMessages, SequenceOnOnePipe) {
  const std::vector<InputMsg> sent = {MouseMove{0.25f, 0.75f}, Text{"hola"}, KeyRaw{false, 0x5B},
                                      SetClipboardFiles{{"x", "ÿ"}}, Scroll{0, -3, false}};
  auto pipe = make_pipe(7);
  asio::io_context ctx;
  std::vector<InputMsg> received;
  std::string end_error;
  // Writer and reader share one io_context. The reader loop stops at the first failed read, which
  // after finish must be the premature-end error.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    for (const auto& m : sent) EXPECT_TRUE(co_await write_viewer_message(*pipe.sender, m));
    EXPECT_TRUE(co_await pipe.sender->finish());
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await read_viewer_message(*pipe.receiver);
      if (!m) {
        end_error = m.error().message();
        co_return;
      }
      received.push_back(std::move(*m));
    }
  }, asio::detached);
  ctx.run();
  EXPECT_EQ(received, sent);
  EXPECT_EQ(end_error, PIPE_PREMATURE_END);
}

TEST(SessionMessages, FrameMessage) {
  const Bytes payload{1, 0, 0, 0, 0xAA, 0xBB};
  CollectingSendStream out;
  ASSERT_TRUE(run_coro(write_frame_message(out, 1920, 1080, payload)));
  // Width 1920 is 0x0780 and height 1080 is 0x0438, as 4-byte little-endian values, followed by
  // payload length 6. Header and payload go out as two writes.
  const Bytes wire = concat({{0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 6, 0, 0, 0}, payload});
  EXPECT_EQ(out.bytes(), wire);
  EXPECT_EQ(out.writes(), 2u);

  BytesRecvStream in(wire);
  auto frame = run_coro(read_frame_message(in));
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  EXPECT_EQ(frame->payload, payload);

  // Width 1 and height 1, then a length of 0x10000001 = 268,435,457. It is refused right after the
  // header, leaving the one payload byte unread.
  BytesRecvStream huge(Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x00, 0x00, 0x10, 0xFF});
  auto refused = run_coro(read_frame_message(huge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mensaje de imagen demasiado grande: 268435457 bytes");
  EXPECT_EQ(huge.remaining(), 1u);
}

}  // namespace
}  // namespace tavix::transport
