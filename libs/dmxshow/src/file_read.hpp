#pragma once
// Whole-file reads for the bundle's files.
#include <expected>
#include <filesystem>
#include <string>

#include "dmxshow/errors.hpp"

namespace dmxshow {

/// Every byte of the file at `path`.
std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

/// The file at `path` as UTF-8 text; bytes that are not UTF-8 fail as a read error.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

}  // namespace dmxshow
