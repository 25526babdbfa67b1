#pragma once
// An opened show bundle: its directory, validated manifest and bindings.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string_view>
#include <vector>

#include "dmxshow/errors.hpp"
#include "dmxshow/records.hpp"

namespace dmxshow {

/// The owner, group and permission bits a saved file is given in place of those of a
/// newly created one.
struct SavedFileAccess {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits; only 0666 of them are used
};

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
  /// With `access` the file gets that owner, group and mode before it takes its name
  /// (changing the owner needs the right to); without, those of a new file.
  std::expected<void, IoError> save_bindings(const Bindings& bindings,
                                             const std::optional<SavedFileAccess>& access = std::nullopt);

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
