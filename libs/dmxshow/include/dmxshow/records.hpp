#pragma once
// The records of manifest.json and bindings.json, and the live state of a surface.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dmxshow {

struct LiveSurface;
struct ShowManifest;

/// Output protocol of a surface.
enum class Protocol : std::uint8_t { ArtNet = 0, Sacn = 1 };
/// How an sACN surface addresses its packets (kept for Art-Net surfaces too).
enum class SacnAddressingMode : std::uint8_t { Multicast = 0, Unicast = 1 };

/// The JSON name of a protocol: "artnet" or "sacn".
std::string_view protocol_name(Protocol protocol);
/// The JSON name of an addressing mode: "multicast" or "unicast".
std::string_view addressing_name(SacnAddressingMode mode);

/// The show's metadata (the manifest's `show`).
struct ShowMeta {
  std::string name{};
  std::uint16_t fps = 0;
  std::uint32_t frameCount = 0;
  double durationS = 0.0;
  std::uint32_t loopStartFrame = 0;
  std::uint32_t loopEndFrame = 0;  // exclusive
  std::uint32_t keyframeInterval = 0;
  bool operator==(const ShowMeta&) const = default;
};

/// One entry of the manifest's universe table.
struct UniverseSlot {
  std::uint16_t index = 0;  // position of this universe's buffer in every frame
  std::string surfaceId{};
  std::uint16_t universe = 0;  // the number sent on the wire
  bool operator==(const UniverseSlot&) const = default;
};

/// A surface as authored.
struct SurfaceBinding {
  std::string id{};
  std::string name{};
  Protocol protocol = Protocol::ArtNet;
  std::string targetIp{};
  SacnAddressingMode sacnAddressingMode = SacnAddressingMode::Multicast;
  std::uint8_t sacnPriority = 100;
  std::vector<std::uint16_t> universes{};  // for display only
  bool operator==(const SurfaceBinding&) const = default;
};

/// The whole of manifest.json.
struct ShowManifest {
  std::uint16_t formatVersion = 0;
  ShowMeta show{};
  std::string framesFile{};
  std::string framesChecksum{};
  std::string checksumAlgo{};
  std::uint16_t universeCount = 0;
  std::vector<UniverseSlot> universes{};
  std::vector<SurfaceBinding> surfaces{};
  bool operator==(const ShowManifest&) const = default;
};

/// The site's override of one surface; each present field replaces the manifest's.
struct SurfaceOverride {
  std::optional<Protocol> protocol{};
  std::optional<std::string> targetIp{};
  std::optional<SacnAddressingMode> sacnAddressingMode{};
  std::optional<std::uint8_t> sacnPriority{};
  std::optional<bool> enabled{};
  bool operator==(const SurfaceOverride&) const = default;
};

/// The whole of bindings.json: the site's choices as differences from the manifest.
struct Bindings {
  std::map<std::string, SurfaceOverride> surfaces{};  // ordered by id bytes
  std::optional<std::string> bindInterface{};

  /// The bindings that express `live` against the manifest's surfaces alone, with
  /// `egress` as bindInterface unless it is absent or blank. Cannot fail.
  static Bindings capture(const ShowManifest& manifest, const std::vector<LiveSurface>& live,
                          std::optional<std::string> egress);
  bool operator==(const Bindings&) const = default;
};

/// The effective state of one surface. id, name and universes never change.
struct LiveSurface {
  std::string id{};
  std::string name{};
  std::string targetIp{};
  std::vector<std::uint16_t> universes{};
  Protocol protocol = Protocol::ArtNet;
  SacnAddressingMode sacnAddressingMode = SacnAddressingMode::Multicast;
  bool enabled = true;
  std::uint8_t sacnPriority = 100;
  bool operator==(const LiveSurface&) const = default;
};

}  // namespace dmxshow
