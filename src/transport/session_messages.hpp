#pragma once
// The session's wire messages: the viewer's input messages on the viewer
// stream, and frame messages on the host stream.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "transport/stream.hpp"

namespace tavix::transport {

// One decoded viewer message; the tag on the wire is the variant index + 1.
struct MouseMove {
  float x = 0, y = 0;  // pointer position as fractions of the screen
  bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
  std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};
struct Key {
  char32_t ch = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
struct KeyNamed {
  std::uint8_t code = 0;
  bool pressed = false;
  bool operator==(const KeyNamed&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct KeyCombo {
  bool ctrl = false, shift = false, alt = false, meta = false;
  char32_t ch = 0;  // 0 = no character
  bool operator==(const KeyCombo&) const = default;
};
struct Scroll {
  float dx = 0, dy = 0;  // wheel notches
  bool ctrl = false;
  bool operator==(const Scroll&) const = default;
};
struct KeyComboNamed {
  bool ctrl = false, shift = false, alt = false, meta = false;
  std::uint8_t code = 0;
  bool operator==(const KeyComboNamed&) const = default;
};
struct KeyRaw {
  bool down = false;
  std::uint16_t vk = 0;  // Windows virtual-key code
  bool operator==(const KeyRaw&) const = default;
};
struct SetClipboard {
  std::string text;
  bool operator==(const SetClipboard&) const = default;
};
struct SetClipboardFiles {
  std::vector<std::string> paths;
  bool operator==(const SetClipboardFiles&) const = default;
};

using InputMsg = std::variant<MouseMove, MouseButton, Key, KeyNamed, Text, KeyCombo, Scroll, KeyComboNamed,
                              KeyRaw, SetClipboard, SetClipboardFiles>;

inline constexpr std::uint32_t MAX_CLIPBOARD_FILES = 100'000;

// Reads one viewer message. Chars that are not Unicode scalar values become
// U+FFFD; any nonzero bool byte is true.
asio::awaitable<Result<InputMsg>> read_viewer_message(RecvStream& s);
// The viewer's side: the message assembled and handed over in one write.
asio::awaitable<Result<>> write_viewer_message(SendStream& s, const InputMsg& msg);

// Largest frame payload a reader accepts: an 8K screen of incompressible
// pixels still fits, a corrupt length cannot make the reader allocate more.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 256u << 20;

struct FrameMessage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> payload;
};

// Writes width, height and the payload length, then the payload itself
// (two writes, the payload not copied).
asio::awaitable<Result<>> write_frame_message(SendStream& s, std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> payload);
// The viewer's side; a length above MAX_FRAME_PAYLOAD fails before the payload is read.
asio::awaitable<Result<FrameMessage>> read_frame_message(RecvStream& s);

}  // namespace tavix::transport
