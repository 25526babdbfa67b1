// Opening a bundle: resolving its directory, reading and checking its JSON files.
#include "dmxshow/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "dmxshow/json.hpp"
#include "dmxshow/surface_index.hpp"
#include "file_read.hpp"
#include "utf8.hpp"

namespace dmxshow {

// Checks run in a fixed order and the first failure is returned: format version, checksum
// algorithm, universe count, then each slot's position and surface, then frame count and fps.
std::expected<void, ManifestError> check_manifest(const ShowManifest& m) {
  using Inconsistent = ManifestError::Inconsistent;
  if (m.formatVersion != 1) return std::unexpected(ManifestError::UnsupportedFormatVersion{m.formatVersion});
  if (m.checksumAlgo != "fnv1a64") return std::unexpected(ManifestError::UnsupportedChecksumAlgo{m.checksumAlgo});
  // A universeCount of 3 with only 2 table rows fails here, before any slot is looked at.
  if (m.universes.size() != m.universeCount) {
    return std::unexpected(Inconsistent{"universeCount does not match the universes table"});
  }
  // The surface lookup is built once, before the loop, rather than once for each slot.
  const SurfaceIndex surfaces(m.surfaces);
  for (std::size_t p = 0; p < m.universes.size(); ++p) {
    const UniverseSlot& slot = m.universes[p];
    // Each row's index must equal its position, so a table listing slots 0, 2, 1 fails at position
    // 1.
    if (slot.index != p) return std::unexpected(Inconsistent{"universes table is not in slot order"});
    if (!surfaces.find(slot.surfaceId)) {
      return std::unexpected(Inconsistent{"a universe slot names a surface that is not in the table"});
    }
  }
  if (m.show.frameCount == 0 || m.show.fps == 0) {
    return std::unexpected(Inconsistent{"show has no frames or a zero fps"});
  }
  return {};
}

// Linear scan that returns the first match, so a duplicated id always resolves to its earliest
// entry. The pointer is into the vector and holds only while that vector is unchanged; nullptr
// means no match.
const SurfaceBinding* surface_by_id(const std::vector<SurfaceBinding>& surfaces, std::string_view id) {
  for (const SurfaceBinding& s : surfaces) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::expected<Bundle, BundleError> Bundle::open(const std::filesystem::path& path) {
  // A regular file stands for the directory that holds it.
  std::filesystem::path dir = path;
  struct stat st {};
  // A failing stat here is not an error: dir stays the given path and the check below reports it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) dir = path.parent_path();
  // A bare relative name such as "manifest.json" has an empty parent path, so it is refused even
  // when the current directory is a bundle.
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(BundleError::NotABundleDir{path});
  }

  const std::filesystem::path manifest_path = dir / "manifest.json";
  // The manifest is required: a missing file becomes a Read error, unlike bindings.json below.
  auto manifest_text = read_text_file(manifest_path);
  if (!manifest_text) return std::unexpected(BundleError::Read{manifest_path, std::move(manifest_text.error())});
  auto manifest = read_manifest_json(*manifest_text);
  if (!manifest) {
    return std::unexpected(BundleError::Manifest{ManifestError::Parse{std::move(manifest.error())}});
  }
  // Semantic checks run only on a manifest that parsed.
  if (auto checked = check_manifest(*manifest); !checked) {
    return std::unexpected(BundleError::Manifest{std::move(checked.error())});
  }

  Bindings bindings;
  const std::filesystem::path bindings_path = dir / "bindings.json";
  auto bindings_text = read_text_file(bindings_path);
  if (bindings_text) {
    auto parsed = read_bindings_json(*bindings_text);
    if (!parsed) return std::unexpected(BundleError::Parse{bindings_path, std::move(parsed.error())});
    bindings = std::move(*parsed);
  } else if (!bindings_text.error().not_found()) {
    return std::unexpected(BundleError::Read{bindings_path, std::move(bindings_text.error())});
  }

  // The bundle keeps the resolved directory, not the path it was given.
  return Bundle{std::move(dir), std::move(*manifest), std::move(bindings)};
}

}  // namespace dmxshow
