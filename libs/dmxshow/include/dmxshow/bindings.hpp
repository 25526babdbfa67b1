#pragma once
// Capturing the live surfaces as bindings, and the bindings.json text.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dmxshow/records.hpp"

namespace dmxshow {

/// What one live surface changes against the first manifest surface of its id:
/// nothing, or its id and an override holding at least one field.
std::optional<std::pair<std::string, SurfaceOverride>> diff_surface(
    const LiveSurface& live, const std::vector<SurfaceBinding>& surfaces);

/// The bindings.json text of `bindings`: two-space pretty form, no final line feed.
std::string bindings_json_text(const Bindings& bindings);

}  // namespace dmxshow
