#pragma once
// The host ID, kept in a file of the data folder or derived from the clock,
// and the display name that goes with it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavix::server {

// The stored ID (trimmed of Unicode white space), or a new one derived from
// the clock and written to `path`. Never fails: a write failure is logged.
std::string load_or_create_id(const std::filesystem::path& path);

// The ID derived from a sub-second count of nanoseconds: "nnn-nnn-nnn".
std::string derive_id(std::uint32_t subsecond_nanos);

// The sub-second part, in nanoseconds, of a wall-clock time (0 before 1970).
std::uint32_t subsecond_nanos(std::chrono::system_clock::time_point now);

// `text` without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

// The value of COMPUTERNAME when present and valid Unicode, else "PC".
std::string computer_name();

}  // namespace tavix::server
