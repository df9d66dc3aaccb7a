/*
 * Encodes and decodes the viewer's input messages and the host's frame messages. An input message
 * is a tag byte, equal to its variant index plus one, followed by its fields. Tags 5, 10 and 11
 * carry UTF-8 blobs or a list of them; every other known tag has a fixed size from FIXED_SIZE, is
 * read into a small buffer and is decoded by decode_fixed. A frame is a 12-byte header of width,
 * height and payload length, followed by the payload. Readers check sizes and text before building
 * a value.
 */
#include "transport/session_messages.hpp"

#include <array>

#include <fmt/format.h>

#include "transport/utf8.hpp"
#include "transport/wire.hpp"

namespace tavix::transport {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes after the tag of each fixed-size message, by tag (0 = not fixed-size).
constexpr std::array<std::size_t, 12> FIXED_SIZE = {0, 8, 2, 5, 2, 0, 8, 9, 5, 3, 0, 0};

// Surrogates (0xD800–0xDFFF) and values above 0x10FFFF are not scalar values; for example 0xD800
// and 0x110000 both become U+FFFD, while 0x41 stays 'A'.
char32_t to_char(std::uint32_t v) {
  const bool scalar = v < 0xD800 || (v > 0xDFFF && v <= 0x10FFFF);
  return scalar ? static_cast<char32_t>(v) : U'\uFFFD';
}

bool to_bool(std::uint8_t b) { return b != 0; }

// A blob that must hold UTF-8; `what` is the error text before the validator's.
asio::awaitable<Result<std::string>> read_text(RecvStream& s, const char* what) {
  auto blob = co_await read_blob(s);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  // The error text is `what` followed directly by the validator's message, which is why each
  // `what` ends with ": ".
  if (auto v = validate_utf8(*blob); !v) co_return fail(fmt::format("{}{}", what, v.error().message()));
  co_return std::string(blob->begin(), blob->end());
}

// The caller guarantees that `p` holds FIXED_SIZE[tag] bytes; for example tag 7 (Scroll) reads two
// 4-byte floats and one bool byte, 9 bytes in all.
InputMsg decode_fixed(std::uint8_t tag, const std::uint8_t* p) {
  switch (tag) {
    case 1: return MouseMove{get_f32(p), get_f32(p + 4)};
    case 2: return MouseButton{p[0], to_bool(p[1])};
    case 3: return Key{to_char(get_u32(p)), to_bool(p[4])};
    case 4: return KeyNamed{p[0], to_bool(p[1])};
    case 6: return KeyCombo{to_bool(p[0]), to_bool(p[1]), to_bool(p[2]), to_bool(p[3]), to_char(get_u32(p + 4))};
    case 7: return Scroll{get_f32(p), get_f32(p + 4), to_bool(p[8])};
    case 8: return KeyComboNamed{to_bool(p[0]), to_bool(p[1]), to_bool(p[2]), to_bool(p[3]), p[4]};
    // The reader lets only tags with a nonzero size get here, so after 1–4 and 6–8 the only one
    // left is 9: a bool and a u16, 3 bytes.
    default: return KeyRaw{to_bool(p[0]), get_u16(p + 1)};  // 9
  }
}

asio::awaitable<Result<InputMsg>> read_clipboard_files(RecvStream& s) {
  auto count = co_await read_u32(s);
  if (!count) co_return std::unexpected(std::move(count.error()));
  // The limit is checked before any entry is read.
  if (*count > MAX_CLIPBOARD_FILES) co_return fail("demasiados ficheros en SetClipboardFiles");
  SetClipboardFiles files;
  // The reservation is capped at 1024, so a large claimed count cannot force a big allocation
  // before the paths actually arrive.
  files.paths.reserve(std::min<std::uint32_t>(*count, 1024));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto path = co_await read_text(s, "ruta no es UTF-8 válida: ");
    if (!path) co_return std::unexpected(std::move(path.error()));
    files.paths.push_back(std::move(*path));
  }
  co_return files;
}

void put_bool(Bytes& out, bool b) { put_u8(out, b ? 1 : 0); }
// A char is sent as its 32-bit code point, which decode_fixed reads back with get_u32.
void put_char(Bytes& out, char32_t c) { put_u32(out, static_cast<std::uint32_t>(c)); }
void put_text(Bytes& out, const std::string& text) {
  put_blob(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void put_fields(Bytes& out, const MouseMove& m) {
  put_f32(out, m.x);
  put_f32(out, m.y);
}
void put_fields(Bytes& out, const MouseButton& m) {
  put_u8(out, m.button);
  put_bool(out, m.pressed);
}
void put_fields(Bytes& out, const Key& m) {
  put_char(out, m.ch);
  put_bool(out, m.pressed);
}
void put_fields(Bytes& out, const KeyNamed& m) {
  put_u8(out, m.code);
  put_bool(out, m.pressed);
}
void put_fields(Bytes& out, const Text& m) { put_text(out, m.text); }
void put_fields(Bytes& out, const KeyCombo& m) {
  put_bool(out, m.ctrl);
  put_bool(out, m.shift);
  put_bool(out, m.alt);
  put_bool(out, m.meta);
  put_char(out, m.ch);
}
void put_fields(Bytes& out, const Scroll& m) {
  put_f32(out, m.dx);
  put_f32(out, m.dy);
  put_bool(out, m.ctrl);
}
void put_fields(Bytes& out, const KeyComboNamed& m) {
  put_bool(out, m.ctrl);
  put_bool(out, m.shift);
  put_bool(out, m.alt);
  put_bool(out, m.meta);
  put_u8(out, m.code);
}
void put_fields(Bytes& out, const KeyRaw& m) {
  put_bool(out, m.down);
  put_u16(out, m.vk);
}
void put_fields(Bytes& out, const SetClipboard& m) { put_text(out, m.text); }
void put_fields(Bytes& out, const SetClipboardFiles& m) {
  // The count goes before the paths, as read_clipboard_files expects.
  put_u32(out, static_cast<std::uint32_t>(m.paths.size()));
  for (const auto& p : m.paths) put_text(out, p);
}

}  // namespace

asio::awaitable<Result<InputMsg>> read_viewer_message(RecvStream& s) {
  auto tag = co_await read_u8(s);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case 5: {
      auto text = co_await read_text(s, "texto no es UTF-8 válido: ");
      if (!text) co_return std::unexpected(std::move(text.error()));
      co_return Text{std::move(*text)};
    }
    case 10: {
      auto text = co_await read_text(s, "SetClipboard no es UTF-8 válido: ");
      if (!text) co_return std::unexpected(std::move(text.error()));
      co_return SetClipboard{std::move(*text)};
    }
    case 11:
      co_return co_await read_clipboard_files(s);
    default:
      break;
  }
  // Tag 0, tags 12 and up, and the variable-size tags handled above all end up here; the bounds
  // check keeps the index inside the table.
  if (*tag >= FIXED_SIZE.size() || FIXED_SIZE[*tag] == 0) {
    co_return fail(fmt::format("evento de entrada desconocido: {}", *tag));
  }
  // Nine bytes is the largest fixed size (Scroll); `first` limits the read to the tag's own size.
  std::array<std::uint8_t, 9> buf{};
  if (auto r = co_await s.read_exact(std::span(buf).first(FIXED_SIZE[*tag])); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return decode_fixed(*tag, buf.data());
}

asio::awaitable<Result<>> write_viewer_message(SendStream& s, const InputMsg& msg) {
  Bytes out;
  // The tag is the variant index plus one, so reordering InputMsg changes the wire tags and
  // FIXED_SIZE with them.
  put_u8(out, static_cast<std::uint8_t>(msg.index() + 1));
  std::visit([&](const auto& m) { put_fields(out, m); }, msg);
  co_return co_await s.write_all(out);
}

asio::awaitable<Result<>> write_frame_message(SendStream& s, std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> payload) {
  // The header stores the length in 32 bits, so a larger payload cannot be described.
  if (payload.size() > UINT32_MAX) co_return fail("carga de imagen demasiado grande");
  Bytes header;
  header.reserve(12);
  put_u32(header, width);
  put_u32(header, height);
  put_u32(header, static_cast<std::uint32_t>(payload.size()));
  // The header goes out first, and if that write fails the payload is never sent.
  if (auto r = co_await s.write_all(header); !r) co_return r;
  co_return co_await s.write_all(payload);
}

asio::awaitable<Result<FrameMessage>> read_frame_message(RecvStream& s) {
  std::array<std::uint8_t, 12> header{};
  if (auto r = co_await s.read_exact(header); !r) co_return std::unexpected(std::move(r.error()));
  FrameMessage frame{get_u32(header.data()), get_u32(header.data() + 4), {}};
  const std::uint32_t length = get_u32(header.data() + 8);
  // Checked before resizing, so a corrupt length cannot trigger a huge allocation.
  if (length > MAX_FRAME_PAYLOAD) co_return fail(fmt::format("mensaje de imagen demasiado grande: {} bytes", length));
  frame.payload.resize(length);
  // A zero length skips the read and leaves the payload empty.
  if (length > 0) {
    if (auto r = co_await s.read_exact(frame.payload); !r) co_return std::unexpected(std::move(r.error()));
  }
  co_return frame;
}

}  // namespace tavix::transport
