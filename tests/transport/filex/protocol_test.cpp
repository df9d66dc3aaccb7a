/*
 * Tests the file-exchange wire format: each request and reply is written to a CollectingSendStream
 * and compared byte for byte with a hand-built encoding, then read back from a BytesRecvStream,
 * compared with the original, and the stream must be fully consumed. In the encodings shown, every
 * message starts with a one-byte tag equal to the variant index plus one; strings carry a two-byte
 * little-endian length, counts four bytes and sizes eight. Other tests cover read errors and how
 * much input they leave, list and string size limits and what reaches the wire before such a
 * failure, the cut of long Failure texts at UTF-8 boundaries, and an upload exchange.
 */
#include "transport/filex/protocol.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "transport/memory_pipe.hpp"
#include "transport/run_coro.hpp"
#include "transport/wire_bytes.hpp"

namespace tavix::transport::filex {
namespace {

using tavix::testing::Bytes;
using tavix::testing::concat;
using tavix::testing::str;
using tavix::testing::run_coro;

// Eight 0xFF bytes, the bytes the NO_TIME cases below expect in their time field.
const Bytes FF8(8, 0xFF);

// Returns whatever bytes reached the stream even when writing fails; given result, the caller
// inspects the failure, otherwise any failure fails the test here.
Bytes reply_bytes(const FileReply& reply, Result<>* result = nullptr) {
  CollectingSendStream out;
  auto r = run_coro(write_reply(out, reply));
  if (result != nullptr) {
    *result = r;
  } else {
    EXPECT_TRUE(r) << r.error().message();
  }
  return out.bytes();
}

TEST(FileProtocol, RequestsRoundTrip) {
  const struct {
    FileRequest msg;
    Bytes wire;
  } cases[] = {
      {ListDir{"C:\\"}, concat({{1}, str("C:\\")})},
      {Upload{"C:\\tmp\\a", 3}, concat({{0x02, 0x08, 0x00}, Bytes{'C', ':', '\\', 't', 'm', 'p', '\\', 'a'},
                                        {0x03, 0, 0, 0, 0, 0, 0, 0}})},
      {Download{"año"}, concat({{3}, str("año")})},
      {Stat{""}, Bytes{4, 0, 0}},
      {MakeDir{"d"}, concat({{5}, str("d")})},
      {ListDrives{}, Bytes{6}},
      {SetClipboardText{"hola"}, concat({{7}, str("hola")})},
      {GetSlotText{}, Bytes{8}},
      {Ping{}, Bytes{9}},
      {ListMonitors{}, Bytes{10}},
      {SetMonitor{0x01020304}, Bytes{11, 4, 3, 2, 1}},
      {GetSlotFiles{}, Bytes{12}},
  };
  // Upload, for example, is tag 2, path length 8 in two bytes, the 8 path bytes, then size 3 in
  // eight little-endian bytes.
  for (const auto& c : cases) {
    CollectingSendStream out;
    ASSERT_TRUE(run_coro(write_request(out, c.msg)));
    // The label prints index + 1, which is the case's wire tag.
    EXPECT_EQ(out.bytes(), c.wire) << "tag " << c.msg.index() + 1;
    BytesRecvStream in(c.wire);
    auto back = run_coro(read_request(in));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.msg);
    // Nothing left over proves the reader takes exactly the bytes the writer produced.
    EXPECT_EQ(in.remaining(), 0u);
  }
}

// left shows where the reader stopped: tag 0 is rejected right after the tag byte, leaving its two
// following bytes unread.
TEST(FileProtocol, RequestReadErrors) {
  const struct {
    const char* name;
    Bytes wire;
    std::string error;
    std::size_t left;  // bytes not consumed
  } cases[] = {
      {"tag 13", {0x0D}, "FileRequest: tag desconocido 13", 0},
      {"tag 0", {0x00, 1, 2}, "FileRequest: tag desconocido 0", 2},
      {"empty stream", {}, PIPE_PREMATURE_END, 0},
      {"upload without size", concat({{2}, str("a"), {1, 0, 0}}), PIPE_PREMATURE_END, 0},
      {"bad string", {1, 1, 0, 0xFF}, "secuencia UTF-8 inválida en el byte 0", 0},
  };
  // Running out of input gives PIPE_PREMATURE_END, and a one-byte string holding 0xFF fails UTF-8
  // checking at its first byte.
  for (const auto& c : cases) {
    BytesRecvStream in(c.wire);
    auto r = run_coro(read_request(in));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(in.remaining(), c.left) << c.name;
  }
}

TEST(FileProtocol, RepliesRoundTrip) {
  const struct {
    FileReply msg;
    Bytes wire;
  } cases[] = {
      {DirListing{}, {0x01, 0, 0, 0, 0}},
      {DirListing{{{"a.txt", false, 3, 1'700'000'000}, {"sub", true, 0, NO_TIME}}},
       concat({{1, 2, 0, 0, 0}, str("a.txt"), {0, 3, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0},
               str("sub"), {1}, Bytes(8, 0), FF8})},
      {UploadReady{}, {0x02}},
      {UploadComplete{}, {0x03}},
      {DownloadReady{0x1122}, {0x04, 0x22, 0x11, 0, 0, 0, 0, 0, 0}},
      {StatInfo{false, false, 0, NO_TIME}, concat({{0x05, 0x00, 0x00}, Bytes(8, 0), FF8})},
      {StatInfo{true, true, 0, 5}, concat({{0x05, 0x01, 0x01}, Bytes(8, 0), {5, 0, 0, 0, 0, 0, 0, 0}})},
      {Done{}, {0x06}},
      {Failure{"no"}, concat({{7}, str("no")})},
      {Drives{{{"C:\\", ""}, {"D:\\", ""}}}, concat({{8, 2, 0, 0, 0}, str("C:\\"), str(""), str("D:\\"), str("")})},
      {SlotText{"x"}, concat({{9}, str("x")})},
      {Pong{}, {0x0A}},
      {Monitors{{{0, 1920, 1080, true}, {1, 800, 600, false}}},
       {11, 2, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 1,
        1, 0, 0, 0, 0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0, 0}},
      {SlotFiles{{"C:\\a", "b"}}, concat({{12, 2, 0, 0, 0}, str("C:\\a"), str("b")})},
  };
  // Written through reply_bytes, so a write failure also fails the test.
  for (const auto& c : cases) {
    EXPECT_EQ(reply_bytes(c.msg), c.wire) << "tag " << c.msg.index() + 1;
    BytesRecvStream in(c.wire);
    auto back = run_coro(read_reply(in));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.msg) << "tag " << c.msg.index() + 1;
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(FileProtocol, PingGetsPongThenEnd) {
  BytesRecvStream in(Bytes{0x09});
  auto request = run_coro(read_request(in));
  ASSERT_TRUE(request);
  ASSERT_TRUE(std::holds_alternative<Ping>(*request));
  CollectingSendStream out;
  ASSERT_TRUE(run_coro(write_reply(out, Pong{})));
  // finish comes after the reply; finished() below confirms the send side was ended, and the only
  // byte sent is the Pong tag.
  ASSERT_TRUE(run_coro(out.finish()));
  EXPECT_EQ(out.bytes(), Bytes{0x0A});
  EXPECT_TRUE(out.finished());
}

// The upload of "abc" as both directions see it: request, raw bytes after
// UploadReady, then UploadComplete.
TEST(FileProtocol, UploadExchange) {
  // The request bytes are followed directly by the three content bytes; nothing marks where the
  // body begins, so the reader must take exactly upload.size bytes.
  const Bytes from_viewer = {0x02, 0x08, 0x00, 'C', ':', '\\', 't', 'm', 'p', '\\', 'a',
                             0x03, 0,    0,    0,   0,   0,    0,   0,   0x61, 0x62, 0x63};
  BytesRecvStream in(from_viewer);
  CollectingSendStream out;
  Bytes content;
  run_coro([&]() -> asio::awaitable<void> {
    auto request = co_await read_request(in);
    EXPECT_TRUE(request && std::holds_alternative<Upload>(*request));
    if (!request) co_return;
    const auto& upload = std::get<Upload>(*request);
    EXPECT_EQ(upload.path, "C:\\tmp\\a");
    // UploadReady goes out before the body is read, so the reply stream carries only tags 2 and
    // then 3.
    EXPECT_TRUE(co_await write_reply(out, UploadReady{}));
    // upload.size, 3 here, sizes the buffer so read_exact takes the whole body and nothing beyond
    // it.
    content.resize(upload.size);
    EXPECT_TRUE(co_await in.read_exact(content));
    EXPECT_TRUE(co_await write_reply(out, UploadComplete{}));
  }());
  EXPECT_EQ(content, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(out.bytes(), (Bytes{0x02, 0x03}));
}

// Failure text is capped at 4096 bytes on the wire: 5000 ASCII bytes become 1 tag byte, 2 length
// bytes and 4096 text bytes.
TEST(FileProtocol, FailureIsCutOnCharacterBoundary) {
  const std::string ascii(5000, 'e');
  Bytes wire = reply_bytes(Failure{ascii});
  ASSERT_EQ(wire.size(), 1u + 2u + 4096u);
  // Rebuilds the two-byte little-endian length from bytes 1 and 2.
  EXPECT_EQ(wire[1] | (wire[2] << 8), 4096);

  // A two-byte character starts at offset 4095: the cut moves back before it.
  const std::string straddling = std::string(4095, 'e') + "ñ" + std::string(100, 'e');
  // "ñ" takes two bytes at offsets 4095 and 4096; stopping at 4096 would split it, so the text
  // ends at 4095.
  wire = reply_bytes(Failure{straddling});
  ASSERT_EQ(wire.size(), 1u + 2u + 4095u);
  EXPECT_EQ(wire[1] | (wire[2] << 8), 4095);

  // Exactly 4096 bytes stay whole.
  const std::string exact = std::string(4094, 'e') + "ñ";
  // 4094 + 2 = 4096 bytes fits exactly, so the final character is kept.
  wire = reply_bytes(Failure{exact});
  EXPECT_EQ(wire.size(), 1u + 2u + 4096u);
}

// A list over its limit, 100001 directory entries or slot files or 65 drives or monitors, fails
// after the tag is written, so only that one byte is on the wire.
TEST(FileProtocol, ListLimitsFailAfterTheTag) {
  std::vector<capture::MonitorInfo> monitors(65);
  std::vector<DriveEntry> drives(65);
  const struct {
    const char* name;
    FileReply reply;
    std::string error;
  } cases[] = {
      {"dir", DirListing{std::vector<DirEntry>(100'001)}, "DirListing demasiado grande: 100001 entradas"},
      {"drives", Drives{drives}, "demasiadas unidades: 65"},
      {"monitors", Monitors{monitors}, "demasiados monitores: 65"},
      {"slot files", SlotFiles{std::vector<std::string>(100'001)}, "demasiados ficheros"},
  };
  for (const auto& c : cases) {
    Result<> result;
    Bytes wire = reply_bytes(c.reply, &result);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_EQ(wire, Bytes{static_cast<std::uint8_t>(c.reply.index() + 1)}) << c.name;
  }
  // At the limit everything goes out, and reads back.
  Bytes wire = reply_bytes(Drives{std::vector<DriveEntry>(64)});
  // Each empty drive costs two empty strings of two length bytes, so 64 drives make 1 tag + 4
  // count + 64 * 4 bytes.
  EXPECT_EQ(wire.size(), 5u + 64u * 4u);
  // 100000 file names read back, so the reader's limit admits the largest list the writer sends.
  Bytes big = reply_bytes(SlotFiles{std::vector<std::string>(100'000, "fichero")});
  BytesRecvStream in(big);
  auto back = run_coro(read_reply(in));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SlotFiles>(*back).files.size(), 100'000u);
}

// 65536 bytes is one more than a two-byte length can hold; the failure comes mid-message, after
// the earlier fields are sent.
TEST(FileProtocol, OverlongStringSendsFieldsBeforeIt) {
  Result<> result;
  Bytes wire = reply_bytes(DirListing{{{"ok", false, 1, 2}, {std::string(65'536, 'x'), false, 0, 0}}}, &result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cadena demasiado larga");
  // Tag, count 2, the whole first entry, and nothing of the second entry.
  EXPECT_EQ(wire, concat({{1, 2, 0, 0, 0}, str("ok"), {0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}}));

  wire = reply_bytes(SlotText{std::string(65'536, 'x')}, &result);
  ASSERT_FALSE(result);
  // In SlotText only the tag comes before the string.
  EXPECT_EQ(wire, Bytes{9});
}

// The reader applies the writer's limits as soon as it reads a count: the dir and slot-file count
// bytes encode 100001, matching the messages.
TEST(FileProtocol, ReplyReadErrors) {
  const struct {
    const char* name;
    Bytes wire;
    std::string error;
  } cases[] = {
      {"tag 0", {0}, "FileReply: tag desconocido 0"},
      {"tag 13", {13}, "FileReply: tag desconocido 13"},
      {"dir count", {1, 0xA1, 0x86, 0x01, 0x00}, "DirListing demasiado grande: 100001 entradas"},
      {"drive count", {8, 65, 0, 0, 0}, "demasiadas unidades: 65"},
      {"monitor count", {11, 65, 0, 0, 0}, "demasiados monitores: 65"},
      {"slot file count", {12, 0xA1, 0x86, 0x01, 0x00}, "demasiados ficheros"},
      {"cut stat", {5, 1, 0, 0}, PIPE_PREMATURE_END},
  };
  // The cut stat case has the tag and two flag bytes but only one byte of the eight-byte size.
  for (const auto& c : cases) {
    BytesRecvStream in(c.wire);
    auto r = run_coro(read_reply(in));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tavix::transport::filex
