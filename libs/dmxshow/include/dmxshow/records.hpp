#pragma once
// The records of manifest.json and bindings.json, and the live state of a surface.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dmxshow {

enum class Protocol : std::uint8_t { ArtNet = 0, Sacn = 1 };
enum class SacnAddressingMode : std::uint8_t { Multicast = 0, Unicast = 1 };

struct ShowMeta {
  std::string name;
  std::uint16_t fps = 0;
  std::uint32_t frameCount = 0;
  double durationS = 0.0;
  std::uint32_t loopStartFrame = 0;
  std::uint32_t loopEndFrame = 0;  // exclusive
  std::uint32_t keyframeInterval = 0;
  bool operator==(const ShowMeta&) const = default;
};

struct UniverseSlot {
  std::uint16_t index = 0;  // position of this universe's buffer in every frame
  std::string surfaceId;
  std::uint16_t universe = 0;  // the number sent on the wire
  bool operator==(const UniverseSlot&) const = default;
};

/// A surface as authored.
struct SurfaceBinding {
  std::string id;
  std::string name;
  Protocol protocol = Protocol::ArtNet;
  std::string targetIp;
  SacnAddressingMode sacnAddressingMode = SacnAddressingMode::Multicast;
  std::uint8_t sacnPriority = 100;
  std::vector<std::uint16_t> universes;  // for display only
  bool operator==(const SurfaceBinding&) const = default;
};

struct ShowManifest {
  std::uint16_t formatVersion = 0;
  ShowMeta show;
  std::string framesFile;
  std::string framesChecksum;
  std::string checksumAlgo;
  std::uint16_t universeCount = 0;
  std::vector<UniverseSlot> universes;
  std::vector<SurfaceBinding> surfaces;
  bool operator==(const ShowManifest&) const = default;
};

/// The site's override of one surface; each present field replaces the manifest's.
struct SurfaceOverride {
  std::optional<Protocol> protocol;
  std::optional<std::string> targetIp;
  std::optional<SacnAddressingMode> sacnAddressingMode;
  std::optional<std::uint8_t> sacnPriority;
  std::optional<bool> enabled;
  bool operator==(const SurfaceOverride&) const = default;
};

struct Bindings {
  std::map<std::string, SurfaceOverride> surfaces;  // ordered by id bytes
  std::optional<std::string> bindInterface;
  bool operator==(const Bindings&) const = default;
};

/// The effective state of one surface. id, name and universes never change.
struct LiveSurface {
  std::string id;
  std::string name;
  std::string targetIp;
  std::vector<std::uint16_t> universes;
  Protocol protocol = Protocol::ArtNet;
  SacnAddressingMode sacnAddressingMode = SacnAddressingMode::Multicast;
  bool enabled = true;
  std::uint8_t sacnPriority = 100;
  bool operator==(const LiveSurface&) const = default;
};

}  // namespace dmxshow
