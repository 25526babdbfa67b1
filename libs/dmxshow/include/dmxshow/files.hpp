#pragma once
// Whole-file reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "dmxshow/errors.hpp"

namespace dmxshow {

/// Every byte of the file at `path`, read in one pass sized from the file's length.
std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path);

}  // namespace dmxshow
