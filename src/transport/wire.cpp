/*
 * Encodes and decodes the little-endian wire primitives in two ways. The put_/get_ functions work
 * on in-memory buffers, and the coroutine write_/read_ functions go straight to a SendStream or
 * RecvStream. Strings are a u16 length followed by bytes that must be valid UTF-8 on read. Blobs
 * are a u32 length followed by bytes, and the length is checked against MAX_BLOB before the body
 * is read. Stream errors are passed through unchanged.
 */
#include "transport/wire.hpp"

#include <bit>

#include "transport/utf8.hpp"

namespace tavix::transport {

namespace {

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  // Byte i is v shifted right by 8*i, so put_u16 with 0x1234 appends 0x34 then 0x12.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class T>
T get_le(const std::uint8_t* p) {
  T v = 0;
  // The reverse of put_le: bytes 0x34 0x12 give 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(T{p[i]} << (8 * i)));
  return v;
}

// Writes an integer as one buffer so it costs one stream write.
template <class T>
asio::awaitable<Result<>> write_le(SendStream& s, T v) {
  std::uint8_t buf[sizeof(T)];
  // Same byte order as put_le, so streamed and buffered integers are read alike.
  for (std::size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
  co_return co_await s.write_all(buf);
}

template <class T>
asio::awaitable<Result<T>> read_le(RecvStream& s) {
  std::uint8_t buf[sizeof(T)];
  // The error is moved into a new unexpected because Result<> and Result<T> are different types.
  if (auto r = co_await s.read_exact(buf); !r) co_return std::unexpected(std::move(r.error()));
  co_return get_le<T>(buf);
}

Error string_too_long() { return Error("cadena demasiado larga"); }

}  // namespace

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { put_le(out, v); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, v); }
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_le(out, v); }
// A float travels as its u32 bit pattern; get_f32 turns it back with bit_cast.
void put_f32(std::vector<std::uint8_t>& out, float v) { put_le(out, std::bit_cast<std::uint32_t>(v)); }

Result<> put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  // Checked before anything is appended, so out is untouched on failure; MAX_STRING equals the u16
  // maximum, so the cast below keeps the full length.
  if (text.size() > MAX_STRING) return fail(string_too_long());
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

void put_blob(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint16_t get_u16(const std::uint8_t* p) { return get_le<std::uint16_t>(p); }
std::uint32_t get_u32(const std::uint8_t* p) { return get_le<std::uint32_t>(p); }
std::uint64_t get_u64(const std::uint8_t* p) { return get_le<std::uint64_t>(p); }
float get_f32(const std::uint8_t* p) { return std::bit_cast<float>(get_le<std::uint32_t>(p)); }

asio::awaitable<Result<>> write_all(SendStream& s, std::span<const std::uint8_t> bytes) {
  co_return co_await s.write_all(bytes);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_exact(RecvStream& s, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // With n == 0 the stream is not touched and an empty vector is returned.
  if (n > 0) {
    if (auto r = co_await s.read_exact(bytes); !r) co_return std::unexpected(std::move(r.error()));
  }
  co_return bytes;
}

asio::awaitable<Result<>> write_u8(SendStream& s, std::uint8_t v) { return write_le(s, v); }
asio::awaitable<Result<>> write_u16(SendStream& s, std::uint16_t v) { return write_le(s, v); }
asio::awaitable<Result<>> write_u32(SendStream& s, std::uint32_t v) { return write_le(s, v); }
asio::awaitable<Result<>> write_u64(SendStream& s, std::uint64_t v) { return write_le(s, v); }
asio::awaitable<Result<std::uint8_t>> read_u8(RecvStream& s) { return read_le<std::uint8_t>(s); }
asio::awaitable<Result<std::uint16_t>> read_u16(RecvStream& s) { return read_le<std::uint16_t>(s); }
asio::awaitable<Result<std::uint32_t>> read_u32(RecvStream& s) { return read_le<std::uint32_t>(s); }
asio::awaitable<Result<std::uint64_t>> read_u64(RecvStream& s) { return read_le<std::uint64_t>(s); }

asio::awaitable<Result<>> write_string(SendStream& s, std::string_view text) {
  if (text.size() > MAX_STRING) co_return fail(string_too_long());
  // Short texts go out with their length in one write; long ones are not copied.
  if (text.size() <= 1024) {
    std::vector<std::uint8_t> buf;
    buf.reserve(2 + text.size());
    (void)put_string(buf, text);
    co_return co_await s.write_all(buf);
  }
  // Texts over 1024 bytes take two stream writes: the length, then the body straight from text's
  // memory.
  if (auto r = co_await write_u16(s, static_cast<std::uint16_t>(text.size())); !r) co_return r;
  co_return co_await s.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

asio::awaitable<Result<std::string>> read_string(RecvStream& s) {
  auto len = co_await read_u16(s);
  if (!len) co_return std::unexpected(std::move(len.error()));
  // The string is sized first so the body is read directly into its buffer.
  std::string text(*len, '\0');
  if (*len > 0) {
    auto body = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    if (auto r = co_await s.read_exact(body); !r) co_return std::unexpected(std::move(r.error()));
  }
  // Validation runs after the whole body is read, so on a UTF-8 error the stream has already moved
  // past the string.
  if (auto v = validate_utf8(text); !v) co_return std::unexpected(std::move(v.error()));
  co_return text;
}

asio::awaitable<Result<>> write_blob(SendStream& s, std::span<const std::uint8_t> bytes) {
  if (auto r = co_await write_u32(s, static_cast<std::uint32_t>(bytes.size())); !r) co_return r;
  // An empty blob sends only its four length bytes.
  if (bytes.empty()) co_return Result<>{};
  co_return co_await s.write_all(bytes);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_blob(RecvStream& s) {
  auto len = co_await read_u32(s);
  if (!len) co_return std::unexpected(std::move(len.error()));
  // The check comes before read_exact allocates *len bytes: 1,048,576 is read, 1,048,577 fails.
  if (*len > MAX_BLOB) co_return fail("blob demasiado grande");
  co_return co_await read_exact(s, *len);
}

}  // namespace tavix::transport
