#pragma once
// Wire primitives shared by every protocol: byte, little-endian u16/u32/u64,
// string (u16 length + UTF-8, at most 65,535 bytes) and blob (u32 length +
// bytes, read limit 1,048,576). No outer framing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "transport/stream.hpp"

namespace tavix::transport {

inline constexpr std::size_t MAX_STRING = 65'535;
inline constexpr std::uint32_t MAX_BLOB = 1'048'576;

// Little-endian encoding into a byte buffer, for messages assembled before one write.
void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v);
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_f32(std::vector<std::uint8_t>& out, float v);
// Appends length + bytes; fails with "cadena demasiado larga" (appending nothing).
Result<> put_string(std::vector<std::uint8_t>& out, std::string_view text);
void put_blob(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// Little-endian decoding from bytes already read.
std::uint16_t get_u16(const std::uint8_t* p);
std::uint32_t get_u32(const std::uint8_t* p);
std::uint64_t get_u64(const std::uint8_t* p);
float get_f32(const std::uint8_t* p);

asio::awaitable<Result<>> write_all(SendStream& s, std::span<const std::uint8_t> bytes);
asio::awaitable<Result<std::vector<std::uint8_t>>> read_exact(RecvStream& s, std::size_t n);

asio::awaitable<Result<>> write_u8(SendStream& s, std::uint8_t v);
asio::awaitable<Result<>> write_u16(SendStream& s, std::uint16_t v);
asio::awaitable<Result<>> write_u32(SendStream& s, std::uint32_t v);
asio::awaitable<Result<>> write_u64(SendStream& s, std::uint64_t v);
asio::awaitable<Result<std::uint8_t>> read_u8(RecvStream& s);
asio::awaitable<Result<std::uint16_t>> read_u16(RecvStream& s);
asio::awaitable<Result<std::uint32_t>> read_u32(RecvStream& s);
asio::awaitable<Result<std::uint64_t>> read_u64(RecvStream& s);

// "cadena demasiado larga" before anything is written when over 65,535 bytes.
asio::awaitable<Result<>> write_string(SendStream& s, std::string_view text);
// Fails with the UTF-8 validator's error on invalid bytes.
asio::awaitable<Result<std::string>> read_string(RecvStream& s);

asio::awaitable<Result<>> write_blob(SendStream& s, std::span<const std::uint8_t> bytes);
// "blob demasiado grande" for a length above MAX_BLOB, without reading the body.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_blob(RecvStream& s);

}  // namespace tavix::transport
