#pragma once
// Test support: writes show bundles (manifest.json, frames file, bindings.json)
// from a plain description, with hooks to corrupt any part of them.
//
// Typical use:
//   dmxshow::testing::TempDir tmp;
//   auto desc = dmxshow::testing::BundleDescription::simple(/*universe_count=*/2, /*frame_count=*/10);
//   desc.surfaces[0].targetIp = "127.0.0.1";
//   auto written = dmxshow::testing::write_bundle(tmp.path() / "show.dmxshow", desc);
//   auto bundle = dmxshow::Bundle::open(written.dir);
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dmxshow/frames.hpp>
#include <dmxshow/records.hpp>

namespace dmxshow::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object is dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  /// The directory itself.
  const std::filesystem::path& path() const { return path_; }
  /// The directory joined with a relative name.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  /// Writes `content` to the relative `name` (parent directories created) and returns its path.
  std::filesystem::path write_file(const std::filesystem::path& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

/// One decoded frame: universe_count buffers of 512 bytes, slot 0 first, in one block
/// (the same layout as FrameSource::current()).
using Frame = std::vector<std::uint8_t>;

/// A frame of `universe_count` universes with every channel set to `value`.
Frame filled_frame(std::uint16_t universe_count, std::uint8_t value);

/// A frame whose channel c of universe u holds value(u, c).
Frame make_frame(std::uint16_t universe_count,
                 const std::function<std::uint8_t(std::uint16_t universe, std::uint16_t channel)>& value);

/// The default test pattern: frame f, universe u, channel c holds (f + 3u + c) mod 256
/// on the first 16 channels of each universe and 0 elsewhere, so that every frame differs
/// from the one before and deltas stay small.
Frame pattern_frame(std::uint32_t frame, std::uint16_t universe_count);

/// Ways to break the frames file. Header and index fields replace what the writer would
/// put there; the raw edits run afterwards in the order listed here.
struct FramesTamper {
  std::optional<std::string> magic;  ///< header magic (first 8 bytes used, NUL-padded)
  std::optional<std::uint16_t> version;
  std::optional<std::uint16_t> fps;
  std::optional<std::uint32_t> frame_count;
  std::optional<std::uint16_t> universe_count;
  std::optional<std::uint16_t> channels;
  std::optional<std::uint32_t> loop_start;
  std::optional<std::uint32_t> loop_end;
  std::optional<std::uint32_t> keyframe_interval;

  /// Changes the keyframe index entries before they are written (e.g. erase the first).
  std::function<void(std::vector<KeyframeEntry>&)> edit_index;
  /// Replaces the entry count written at the start of the index.
  std::optional<std::uint32_t> index_count;
  /// Replaces the index offset written in the trailer.
  std::optional<std::uint64_t> index_offset;
  std::optional<std::string> trailer_magic;  ///< first 8 bytes used, NUL-padded

  /// Free edit of the laid-out file; `record_offsets[f]` is where frame f's record starts.
  std::function<void(std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& record_offsets)> edit;
  std::optional<std::size_t> truncate_to;  ///< cut the file to this many bytes
  std::vector<std::size_t> flip_bytes;     ///< XOR these byte offsets with 0xFF

  /// When true the manifest's checksum is that of the file before the raw edits above
  /// (edit, truncate_to, flip_bytes), as for a file damaged after export.
  bool checksum_before_raw_edits = false;
};

/// A description of a whole bundle. Everything the manifest derives from the frames
/// (frameCount, universeCount, checksum, durationS) is filled in by the writer; use
/// `edit_manifest` or `manifest_text` to make it disagree.
struct BundleDescription {
  std::string name = "Test Show";
  std::uint16_t fps = 30;
  std::uint32_t loop_start = 0;
  std::optional<std::uint32_t> loop_end;  ///< default: the frame count
  std::uint32_t keyframe_every = 10;      ///< keyframe at frame 0, every N frames and at loop_start
  std::vector<UniverseSlot> universes;    ///< slot table; its size is the universe count
  std::vector<SurfaceBinding> surfaces;
  std::vector<Frame> frames;              ///< each universes.size() * 512 bytes
  std::string frames_file = "frames.bin";
  std::optional<std::string> bindings_json;  ///< written as bindings.json when set

  FramesTamper tamper;
  /// The checksum text written to the manifest instead of the computed one.
  std::optional<std::string> checksum_text;
  /// Last change to the manifest record before it is written.
  std::function<void(ShowManifest&)> edit_manifest;
  /// Written as manifest.json verbatim instead of the manifest record.
  std::optional<std::string> manifest_text;

  /// `universe_count` slots (universe numbers 1..n) on one Art-Net surface "s1"
  /// ("Surface 1", target "127.0.0.1", sACN priority 100) and `frame_count` pattern frames.
  static BundleDescription simple(std::uint16_t universe_count = 1, std::uint32_t frame_count = 4);
};


/// The frames file as encoded, with where its parts landed.
struct EncodedFrames {
  std::vector<std::uint8_t> bytes;            ///< the final file (after tampering)
  std::vector<std::uint64_t> record_offsets;  ///< start of each frame's record
  std::vector<KeyframeEntry> index;           ///< entries as written
  std::uint64_t index_offset = 0;             ///< as written in the trailer
  std::string checksum;                       ///< 16 lower-case hex digits, per checksum_before_raw_edits
};

/// Encodes the frames of `desc` (keyframes and deltas, index, trailer) and applies its tamper.
EncodedFrames encode_frames(const BundleDescription& desc);

/// The manifest record the writer would write for `desc` and a frames checksum.
ShowManifest make_manifest(const BundleDescription& desc, const std::string& checksum);

/// The manifest record as JSON text, with every field in field order.
std::string manifest_json(const ShowManifest& manifest);

/// A written bundle.
struct WrittenBundle {
  std::filesystem::path dir;
  ShowManifest manifest;  ///< as written (before manifest_text replaced it, if it did)
  EncodedFrames frames;
  std::filesystem::path frames_path() const { return dir / manifest.framesFile; }
};

/// Writes the bundle described by `desc` into `dir` (created if missing). Throws on I/O failure.
WrittenBundle write_bundle(const std::filesystem::path& dir, const BundleDescription& desc);

/// Keyframe payload (kind byte included) for one frame, run-length encoded.
std::vector<std::uint8_t> keyframe_payload(const Frame& frame, std::uint16_t universe_count);

/// Delta payload (kind byte included) that turns `before` into `after`.
std::vector<std::uint8_t> delta_payload(const Frame& before, const Frame& after, std::uint16_t universe_count);

/// FNV-1a 64 of `bytes` as 16 lower-case hex digits.
std::string checksum_hex(const std::vector<std::uint8_t>& bytes);

/// Reads a whole file as bytes. Throws on failure.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

/// Writes bytes to a file, replacing it. Throws on failure.
void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace dmxshow::testing
