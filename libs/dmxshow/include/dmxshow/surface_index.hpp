#pragma once
// Finding a surface by id without a scan of the surface list.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace dmxshow {

/// The position of the first surface of each id in a list of surfaces (the manifest's
/// `SurfaceBinding`s or the `LiveSurface`s): ids may repeat, and wherever a surface is
/// looked up by id the first one wins. Built once in O(n log n), each lookup O(log n),
/// so a universe table that names surfaces of a large table costs no more than both
/// sizes together. Holds views of the ids: the list must outlive the index unchanged.
class SurfaceIndex {
 public:
  template <class Surfaces>
  explicit SurfaceIndex(const Surfaces& surfaces) {
    entries_.reserve(surfaces.size());
    std::size_t position = 0;
    for (const auto& s : surfaces) entries_.emplace_back(std::string_view(s.id), position++);
    // Ties keep their positions in order, so the first of an id comes first.
    std::sort(entries_.begin(), entries_.end());
  }

  /// The position of the first surface whose id equals `id` byte for byte, or nothing.
  std::optional<std::size_t> find(std::string_view id) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& e, std::string_view key) { return e.first < key; });
    if (it == entries_.end() || it->first != id) return std::nullopt;
    return it->second;
  }

 private:
  using Entry = std::pair<std::string_view, std::size_t>;
  std::vector<Entry> entries_;  // by id (bytes), then by position
};

}  // namespace dmxshow
