#pragma once
// Reading manifest.json and bindings.json text into records.
#include <expected>
#include <string_view>

#include "dmxshow/errors.hpp"
#include "dmxshow/records.hpp"

namespace dmxshow {

/// Parses the whole text as a ShowManifest (shape only; see check_manifest for the rest).
std::expected<ShowManifest, JsonError> read_manifest_json(std::string_view text);

/// Parses the whole text as Bindings.
std::expected<Bindings, JsonError> read_bindings_json(std::string_view text);

}  // namespace dmxshow
