#pragma once
// An opened show bundle: its directory, validated manifest and bindings.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "dmxshow/errors.hpp"
#include "dmxshow/records.hpp"

namespace dmxshow {

/// Runs on a saved file once its text is written and before it takes its name: given
/// the file's descriptor (open for writing) and its path, it may look at the file or
/// change its owner, mode or attributes through the descriptor. An error ends the save
/// as a failed write does.
using BeforeRename = std::function<std::expected<void, IoError>(int fd, const std::filesystem::path& path)>;

/// An opened bundle. A plain value; only save_bindings changes it after opening.
struct Bundle {
  std::filesystem::path dir;  // as resolved from the caller's path, not normalised
  ShowManifest manifest;
  Bindings bindings;  // empty when the bundle has no bindings.json

  /// Opens the bundle that `path` names (its directory, or a regular file inside it).
  static std::expected<Bundle, BundleError> open(const std::filesystem::path& path);

  /// Writes `bindings` as bindings.json (through a new bindings.json.part, synced, and a
  /// rename; the directory is synced after it), then makes it this bundle's bindings. On
  /// failure nothing in memory changes and no part file is left behind. Holds an
  /// exclusive flock on the bundle directory throughout, so saves of one bundle, in this
  /// process or others, follow one another: the file holds the text of the last to succeed.
  /// The file has the owner and mode of a new file, unless `before_rename` changes them.
  std::expected<void, IoError> save_bindings(const Bindings& bindings, const BeforeRename& before_rename = {});

  /// The whole frames file, checksum verified.
  std::expected<std::vector<std::uint8_t>, BundleError> read_frames() const;
  /// Verifies the frames file's checksum in 1 MiB reads, keeping nothing.
  std::expected<void, BundleError> verify_frames() const;
};

/// The manifest checks that follow a successful parse (format version, checksum
/// algorithm, universe table, frames and fps).
std::expected<void, ManifestError> check_manifest(const ShowManifest& manifest);

/// The first surface whose id equals `id` byte for byte, or nullptr.
const SurfaceBinding* surface_by_id(const std::vector<SurfaceBinding>& surfaces, std::string_view id);

}  // namespace dmxshow
