#pragma once
// Whole-file reads and writes with the system's error texts.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavix {

// True when the file's metadata can be queried (in practice: it exists).
bool file_exists(const std::filesystem::path& path);

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// Creates or truncates the file. A private file is readable by its owner only.
Result<> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    bool owner_only);

}  // namespace tavix
