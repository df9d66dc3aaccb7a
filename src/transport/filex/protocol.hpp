#pragma once
// The file exchange protocol: one request from the viewer per bidirectional
// stream, answered by one reply (two for an upload), with the raw bytes of an
// upload or download following their reply unframed.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "capture/monitor_info.hpp"
#include "transport/stream.hpp"

namespace tavix::transport::filex {

inline constexpr std::uint32_t MAX_DIR_ENTRIES = 100'000;
inline constexpr std::uint32_t MAX_DRIVES = 64;
inline constexpr std::uint32_t MAX_MONITORS = 64;
inline constexpr std::uint32_t MAX_SLOT_FILES = 100'000;
inline constexpr std::size_t MAX_FAILURE_BYTES = 4096;
// `modified` of an entry whose time is missing or before 1970.
inline constexpr std::uint64_t NO_TIME = UINT64_MAX;

// ---- Requests; the tag on the wire is the variant index + 1 ----

struct ListDir {
  std::string path;
  bool operator==(const ListDir&) const = default;
};
struct Upload {
  std::string path;
  std::uint64_t size = 0;  // bytes the viewer sends after UploadReady
  bool operator==(const Upload&) const = default;
};
struct Download {
  std::string path;
  bool operator==(const Download&) const = default;
};
struct Stat {
  std::string path;
  bool operator==(const Stat&) const = default;
};
struct MakeDir {
  std::string path;
  bool operator==(const MakeDir&) const = default;
};
struct ListDrives {
  bool operator==(const ListDrives&) const = default;
};
struct SetClipboardText {
  std::string text;
  bool operator==(const SetClipboardText&) const = default;
};
struct GetSlotText {
  bool operator==(const GetSlotText&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct ListMonitors {
  bool operator==(const ListMonitors&) const = default;
};
struct SetMonitor {
  std::uint32_t index = 0;
  bool operator==(const SetMonitor&) const = default;
};
struct GetSlotFiles {
  bool operator==(const GetSlotFiles&) const = default;
};

using FileRequest = std::variant<ListDir, Upload, Download, Stat, MakeDir, ListDrives, SetClipboardText,
                                 GetSlotText, Ping, ListMonitors, SetMonitor, GetSlotFiles>;

// ---- Replies; the tag on the wire is the variant index + 1 ----

struct DirEntry {
  std::string name;  // the entry's own name, no folder part
  bool is_dir = false;
  std::uint64_t size = 0;                 // 0 for a folder
  std::uint64_t modified = NO_TIME;       // seconds since 1970-01-01 UTC
  bool operator==(const DirEntry&) const = default;
};

struct DriveEntry {
  std::string path;   // a drive root such as "C:\"
  std::string label;  // always empty
  bool operator==(const DriveEntry&) const = default;
};

struct DirListing {
  std::vector<DirEntry> entries;
  bool operator==(const DirListing&) const = default;
};
struct UploadReady {
  bool operator==(const UploadReady&) const = default;
};
struct UploadComplete {
  bool operator==(const UploadComplete&) const = default;
};
struct DownloadReady {
  std::uint64_t size = 0;  // bytes the host sends after this reply
  bool operator==(const DownloadReady&) const = default;
};
struct StatInfo {
  bool exists = false;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = NO_TIME;
  bool operator==(const StatInfo&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Failure {
  std::string message;  // cut to MAX_FAILURE_BYTES on a character boundary when written
  bool operator==(const Failure&) const = default;
};
struct Drives {
  std::vector<DriveEntry> entries;
  bool operator==(const Drives&) const = default;
};
struct SlotText {
  std::string text;
  bool operator==(const SlotText&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Monitors {
  std::vector<capture::MonitorInfo> monitors;
  bool operator==(const Monitors& other) const;
};
struct SlotFiles {
  std::vector<std::string> files;
  bool operator==(const SlotFiles&) const = default;
};

using FileReply = std::variant<DirListing, UploadReady, UploadComplete, DownloadReady, StatInfo, Done, Failure,
                               Drives, SlotText, Pong, Monitors, SlotFiles>;

// Host side. Fails with "FileRequest: tag desconocido {}" for tag 0 or above
// 12, reading nothing more.
asio::awaitable<Result<FileRequest>> read_request(RecvStream& s);
// Fails after the tag byte went out when a list is over its limit
// ("DirListing demasiado grande: {} entradas", "demasiadas unidades: {}",
// "demasiados monitores: {}", "demasiados ficheros"), and with the string
// writer's error for a field over 65,535 bytes (the fields before it sent).
asio::awaitable<Result<>> write_reply(SendStream& s, const FileReply& reply);

// Viewer side: a request in one write, and replies read with the same list limits.
asio::awaitable<Result<>> write_request(SendStream& s, const FileRequest& request);
// Fails with "FileReply: tag desconocido {}" for an unknown tag.
asio::awaitable<Result<FileReply>> read_reply(RecvStream& s);

}  // namespace tavix::transport::filex
