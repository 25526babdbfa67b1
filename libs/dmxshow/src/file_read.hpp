#pragma once
// Text-file reads for the bundle's JSON files.
#include <expected>
#include <filesystem>
#include <string>

#include "dmxshow/errors.hpp"

namespace dmxshow {

/// The file at `path` as UTF-8 text; bytes that are not UTF-8 fail as a read error.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

}  // namespace dmxshow
