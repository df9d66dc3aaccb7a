/*
 * Encodes and decodes file-exchange requests and replies. Each message starts with a one-byte tag
 * equal to its variant index plus one, then its fields in a fixed order, written and read through
 * the shared wire helpers. Lists carry a 32-bit count before their items. Writers collect bytes in
 * a buffer, and list replies flush it to the stream whenever it reaches 64 KiB, so a reply can be
 * partly sent when it fails. Readers check each list count against the same limits the writer
 * enforces before reading any item.
 */
#include "transport/filex/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "transport/utf8.hpp"
#include "transport/wire.hpp"

namespace tavix::transport::filex {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A long list goes out in pieces of about this size rather than all at once.
constexpr std::size_t FLUSH_AT = 64 * 1024;

// Moves the error out of a failed result of any type so a coroutine with a different result type
// can return it; `r` must hold an error.
template <class T>
std::unexpected<Error> pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// ---- Encoding ----

Result<> put_item(Bytes& out, const DirEntry& e) {
  // Wire layout: the name string, then 17 fixed bytes (is_dir flag, size, modified), exactly what
  // read_item(DirEntry) reads back.
  if (auto r = put_string(out, e.name); !r) return r;
  put_u8(out, e.is_dir ? 1 : 0);
  put_u64(out, e.size);
  put_u64(out, e.modified);
  return {};
}
Result<> put_item(Bytes& out, const DriveEntry& e) {
  if (auto r = put_string(out, e.path); !r) return r;
  return put_string(out, e.label);
}
Result<> put_item(Bytes& out, const capture::MonitorInfo& m) {
  // 13 fixed bytes (index, width, height as u32, then the primary flag), matching the 13-byte read
  // of MonitorInfo.
  put_u32(out, m.index);
  put_u32(out, m.width);
  put_u32(out, m.height);
  put_u8(out, m.primary ? 1 : 0);
  return {};
}
Result<> put_item(Bytes& out, const std::string& file) { return put_string(out, file); }

// An empty buffer causes no write; the buffer is cleared even when the write fails, and the
// write's result is returned.
asio::awaitable<Result<>> flush(SendStream& s, Bytes& buf) {
  if (buf.empty()) co_return Result<>{};
  auto r = co_await s.write_all(buf);
  buf.clear();
  co_return r;
}

// Count, then the items; on a failing item the bytes before it still go out.
template <class T>
asio::awaitable<Result<>> put_list(SendStream& s, Bytes& buf, const std::vector<T>& items) {
  // After the count, items are appended, and the buffer is sent and emptied whenever it reaches
  // FLUSH_AT. For example, if each item took 40 bytes, a 10,000-item list would flush after about
  // every 1,639 items, and the remainder would go out in write_reply's final flush.
  put_u32(buf, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    if (auto r = put_item(buf, item); !r) co_return r;
    if (buf.size() >= FLUSH_AT) {
      if (auto f = co_await flush(s, buf); !f) co_return f;
    }
  }
  co_return Result<>{};
}

template <class T>
asio::awaitable<Result<>> put_limited_list(SendStream& s, Bytes& buf, const std::vector<T>& items,
                                           std::uint32_t limit, std::string over_limit) {
  // The limit is checked before the count is written, so an oversized list leaves only the tag in
  // the buffer, and write_reply still sends that tag.
  if (items.size() > limit) co_return fail(std::move(over_limit));
  co_return co_await put_list(s, buf, items);
}

asio::awaitable<Result<>> put_body(SendStream& s, Bytes& buf, const DirListing& m) {
  return put_limited_list(s, buf, m.entries, MAX_DIR_ENTRIES,
                          fmt::format("DirListing demasiado grande: {} entradas", m.entries.size()));
}
asio::awaitable<Result<>> put_body(SendStream& s, Bytes& buf, const Drives& m) {
  return put_limited_list(s, buf, m.entries, MAX_DRIVES, fmt::format("demasiadas unidades: {}", m.entries.size()));
}
asio::awaitable<Result<>> put_body(SendStream& s, Bytes& buf, const Monitors& m) {
  return put_limited_list(s, buf, m.monitors, MAX_MONITORS,
                          fmt::format("demasiados monitores: {}", m.monitors.size()));
}
asio::awaitable<Result<>> put_body(SendStream& s, Bytes& buf, const SlotFiles& m) {
  return put_limited_list(s, buf, m.files, MAX_SLOT_FILES, "demasiados ficheros");
}
asio::awaitable<Result<>> put_body(SendStream&, Bytes& buf, const DownloadReady& m) {
  put_u64(buf, m.size);
  co_return Result<>{};
}
asio::awaitable<Result<>> put_body(SendStream&, Bytes& buf, const StatInfo& m) {
  put_u8(buf, m.exists ? 1 : 0);
  put_u8(buf, m.is_dir ? 1 : 0);
  put_u64(buf, m.size);
  put_u64(buf, m.modified);
  co_return Result<>{};
}
asio::awaitable<Result<>> put_body(SendStream&, Bytes& buf, const Failure& m) {
  const std::string_view message = m.message;
  // The message is cut to at most MAX_FAILURE_BYTES on a character boundary, so a long message
  // goes out shortened instead of failing the reply.
  co_return put_string(buf, message.substr(0, utf8_floor(message, MAX_FAILURE_BYTES)));
}
asio::awaitable<Result<>> put_body(SendStream&, Bytes& buf, const SlotText& m) {
  co_return put_string(buf, m.text);
}
// Catches the replies without fields (UploadReady, UploadComplete, Done, Pong); only their tag is
// sent.
template <class M>
asio::awaitable<Result<>> put_body(SendStream&, Bytes&, const M&) {  // replies without fields
  co_return Result<>{};
}

Result<> put_request_fields(Bytes& out, const Upload& m) {
  if (auto r = put_string(out, m.path); !r) return r;
  put_u64(out, m.size);
  return {};
}
Result<> put_request_fields(Bytes& out, const SetMonitor& m) {
  put_u32(out, m.index);
  return {};
}
Result<> put_request_fields(Bytes& out, const SetClipboardText& m) { return put_string(out, m.text); }
// Catches every request without its own overload. ListDir, Download, Stat and MakeDir send their
// path; ListDrives, GetSlotText, Ping, ListMonitors and GetSlotFiles send only the tag.
template <class M>
Result<> put_request_fields(Bytes& out, const M& m) {
  if constexpr (requires { m.path; }) {
    return put_string(out, m.path);
  } else {
    return {};
  }
}

// ---- Decoding ----

asio::awaitable<Result<DirEntry>> read_item(RecvStream& s, DirEntry*) {
  auto name = co_await read_string(s);
  if (!name) co_return pass(name);
  // The bytes after the name: the is_dir flag at offset 0, size at 1 to 8, modified at 9 to 16.
  std::uint8_t fixed[17];
  if (auto r = co_await s.read_exact(fixed); !r) co_return pass(r);
  co_return DirEntry{std::move(*name), fixed[0] != 0, get_u64(fixed + 1), get_u64(fixed + 9)};
}
asio::awaitable<Result<DriveEntry>> read_item(RecvStream& s, DriveEntry*) {
  auto path = co_await read_string(s);
  if (!path) co_return pass(path);
  auto label = co_await read_string(s);
  if (!label) co_return pass(label);
  co_return DriveEntry{std::move(*path), std::move(*label)};
}
asio::awaitable<Result<capture::MonitorInfo>> read_item(RecvStream& s, capture::MonitorInfo*) {
  // The index is at offset 0, width at 4, height at 8 and the primary flag at 12.
  std::uint8_t fixed[13];
  if (auto r = co_await s.read_exact(fixed); !r) co_return pass(r);
  co_return capture::MonitorInfo{get_u32(fixed), get_u32(fixed + 4), get_u32(fixed + 8), fixed[12] != 0};
}
asio::awaitable<Result<std::string>> read_item(RecvStream& s, std::string*) { co_return co_await read_string(s); }

template <class T>
asio::awaitable<Result<std::vector<T>>> read_list(RecvStream& s, std::uint32_t limit,
                                                  std::string (*over_limit)(std::uint32_t)) {
  auto count = co_await read_u32(s);
  if (!count) co_return pass(count);
  // The count is rejected before any allocation or item read. For example, a DriveEntry count of
  // 65 fails with MAX_DRIVES at 64.
  if (*count > limit) co_return fail(over_limit(*count));
  std::vector<T> items;
  // The reservation is capped at 1024 so a large declared count does not allocate up front; a
  // count of 100,000 reserves 1024, and the vector grows as items actually arrive.
  items.reserve(std::min<std::uint32_t>(*count, 1024));
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The null pointer of type T* only selects the matching read_item overload.
    auto item = co_await read_item(s, static_cast<T*>(nullptr));
    if (!item) co_return pass(item);
    items.push_back(std::move(*item));
  }
  co_return items;
}

template <class M>
asio::awaitable<Result<FileRequest>> read_path_request(RecvStream& s) {
  auto path = co_await read_string(s);
  if (!path) co_return pass(path);
  co_return M{std::move(*path)};
}

}  // namespace

// Compares the four MonitorInfo fields pair by pair; lists of different lengths compare unequal.
bool Monitors::operator==(const Monitors& other) const {
  return std::equal(monitors.begin(), monitors.end(), other.monitors.begin(), other.monitors.end(),
                    [](const capture::MonitorInfo& a, const capture::MonitorInfo& b) {
                      return a.index == b.index && a.width == b.width && a.height == b.height &&
                             a.primary == b.primary;
                    });
}

asio::awaitable<Result<FileRequest>> read_request(RecvStream& s) {
  auto tag = co_await read_u8(s);
  if (!tag) co_return pass(tag);
  // The cases follow FileRequest's variant order, ListDir as 1 through GetSlotFiles as 12, which
  // matches write_request's index + 1.
  switch (*tag) {
    case 1: co_return co_await read_path_request<ListDir>(s);
    // Upload is the path string followed by a u64 size, the order put_request_fields(Upload)
    // writes.
    case 2: {
      auto path = co_await read_string(s);
      if (!path) co_return pass(path);
      auto size = co_await read_u64(s);
      if (!size) co_return pass(size);
      co_return Upload{std::move(*path), *size};
    }
    case 3: co_return co_await read_path_request<Download>(s);
    case 4: co_return co_await read_path_request<Stat>(s);
    case 5: co_return co_await read_path_request<MakeDir>(s);
    case 6: co_return ListDrives{};
    case 7: {
      auto text = co_await read_string(s);
      if (!text) co_return pass(text);
      co_return SetClipboardText{std::move(*text)};
    }
    case 8: co_return GetSlotText{};
    case 9: co_return Ping{};
    case 10: co_return ListMonitors{};
    case 11: {
      // The monitor index is read as a raw u32; no range check happens here.
      auto index = co_await read_u32(s);
      if (!index) co_return pass(index);
      co_return SetMonitor{*index};
    }
    case 12: co_return GetSlotFiles{};
    default: co_return fail(fmt::format("FileRequest: tag desconocido {}", *tag));
  }
}

asio::awaitable<Result<>> write_reply(SendStream& s, const FileReply& reply) {
  Bytes buf;
  // The tag follows FileReply's variant order, DirListing as 1 through SlotFiles as 12, which
  // read_reply's cases mirror.
  put_u8(buf, static_cast<std::uint8_t>(reply.index() + 1));
  // std::visit picks the put_body overload for the held type, and the awaitable it returns is
  // awaited here.
  auto body = co_await std::visit([&](const auto& m) { return put_body(s, buf, m); }, reply);
  // Whatever was assembled goes out even when the body failed part-way, so the
  // stream holds exactly the fields before the failing one.
  if (auto f = co_await flush(s, buf); !f) co_return f;
  // When the body failed, its error is returned only after the partial bytes have been flushed.
  co_return body;
}

asio::awaitable<Result<>> write_request(SendStream& s, const FileRequest& request) {
  Bytes buf;
  put_u8(buf, static_cast<std::uint8_t>(request.index() + 1));
  // Requests hold no lists, so the whole message is built before anything is sent, and a failing
  // field means nothing is written.
  if (auto r = std::visit([&](const auto& m) { return put_request_fields(buf, m); }, request); !r) co_return r;
  co_return co_await s.write_all(buf);
}

asio::awaitable<Result<FileReply>> read_reply(RecvStream& s) {
  auto tag = co_await read_u8(s);
  if (!tag) co_return pass(tag);
  switch (*tag) {
    case 1: {
      auto entries = co_await read_list<DirEntry>(s, MAX_DIR_ENTRIES, [](std::uint32_t n) {
        return fmt::format("DirListing demasiado grande: {} entradas", n);
      });
      if (!entries) co_return pass(entries);
      co_return DirListing{std::move(*entries)};
    }
    case 2: co_return UploadReady{};
    case 3: co_return UploadComplete{};
    case 4: {
      auto size = co_await read_u64(s);
      if (!size) co_return pass(size);
      co_return DownloadReady{*size};
    }
    case 5: {
      // StatInfo is two flag bytes, then size at offset 2 and modified at 10, the order
      // put_body(StatInfo) writes.
      std::uint8_t fixed[18];
      if (auto r = co_await s.read_exact(fixed); !r) co_return pass(r);
      co_return StatInfo{fixed[0] != 0, fixed[1] != 0, get_u64(fixed + 2), get_u64(fixed + 10)};
    }
    case 6: co_return Done{};
    case 7: {
      auto message = co_await read_string(s);
      if (!message) co_return pass(message);
      co_return Failure{std::move(*message)};
    }
    case 8: {
      auto entries = co_await read_list<DriveEntry>(
          s, MAX_DRIVES, [](std::uint32_t n) { return fmt::format("demasiadas unidades: {}", n); });
      if (!entries) co_return pass(entries);
      co_return Drives{std::move(*entries)};
    }
    case 9: {
      auto text = co_await read_string(s);
      if (!text) co_return pass(text);
      co_return SlotText{std::move(*text)};
    }
    case 10: co_return Pong{};
    case 11: {
      auto monitors = co_await read_list<capture::MonitorInfo>(
          s, MAX_MONITORS, [](std::uint32_t n) { return fmt::format("demasiados monitores: {}", n); });
      if (!monitors) co_return pass(monitors);
      co_return Monitors{std::move(*monitors)};
    }
    case 12: {
      // Every list reply (tags 1, 8, 11, 12) is read with the same limit its writer checks, so a
      // list the host can send is never rejected here.
      auto files = co_await read_list<std::string>(s, MAX_SLOT_FILES,
                                                   [](std::uint32_t) { return std::string("demasiados ficheros"); });
      if (!files) co_return pass(files);
      co_return SlotFiles{std::move(*files)};
    }
    default: co_return fail(fmt::format("FileReply: tag desconocido {}", *tag));
  }
}

}  // namespace tavix::transport::filex
