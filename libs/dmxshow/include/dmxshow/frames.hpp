#pragma once
// The frames file: layout constants, the FNV-1a 64 checksum, the open checks shared by
// both frame sources, and the decoder of one frame record.
//
// Layout (all numbers little-endian):
//   header   40 bytes: magic, version, fps, frame count, universe count, channels,
//                      loop start, loop end, keyframe interval, 8 reserved bytes
//   records  from offset 40, one per frame: u32 payload length, payload (byte 0 = kind)
//   index    u32 count, then per entry u32 frame + u64 record offset
//   trailer  last 16 bytes: u64 index offset, magic again
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <dmxshow/errors.hpp>

namespace dmxshow {

struct Bundle;

namespace frames_format {
inline constexpr std::string_view MAGIC = "VESKDMX1";
inline constexpr std::size_t MAGIC_SIZE = 8;
inline constexpr std::uint16_t VERSION = 1;
inline constexpr std::uint16_t CHANNELS = 512;

inline constexpr std::size_t HEADER_SIZE = 40;
inline constexpr std::size_t OFF_MAGIC = 0;
inline constexpr std::size_t OFF_VERSION = 8;
inline constexpr std::size_t OFF_FPS = 10;
inline constexpr std::size_t OFF_FRAME_COUNT = 12;
inline constexpr std::size_t OFF_UNIVERSE_COUNT = 16;
inline constexpr std::size_t OFF_CHANNELS = 18;
inline constexpr std::size_t OFF_LOOP_START = 20;
inline constexpr std::size_t OFF_LOOP_END = 24;
inline constexpr std::size_t OFF_KEYFRAME_INTERVAL = 28;
inline constexpr std::size_t OFF_RESERVED = 32;

inline constexpr std::size_t RECORD_LENGTH_SIZE = 4;
inline constexpr std::uint8_t KIND_KEYFRAME = 0;
inline constexpr std::uint8_t KIND_DELTA = 1;
inline constexpr std::size_t DELTA_HEADER_SIZE = 3;  // kind + u16 block count
inline constexpr std::size_t BLOCK_HEADER_SIZE = 4;  // u16 slot + u16 span count
inline constexpr std::size_t SPAN_HEADER_SIZE = 3;   // u16 start + u8 length

inline constexpr std::size_t INDEX_COUNT_SIZE = 4;
inline constexpr std::size_t INDEX_ENTRY_SIZE = 12;  // u32 frame + u64 offset

inline constexpr std::size_t TRAILER_SIZE = 16;  // u64 index offset + magic
inline constexpr std::size_t MIN_FILE_SIZE = HEADER_SIZE + TRAILER_SIZE;

/// Size of the one buffer that verification and the streaming reader use.
inline constexpr std::size_t IO_BUFFER_SIZE = 1024 * 1024;
}  // namespace frames_format

/// Little-endian field readers over bytes known to be long enough.
inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

/// One entry of the keyframe index: a keyframe's number and the file offset of its record.
struct KeyframeEntry {
  std::uint32_t frame = 0;
  std::uint64_t offset = 0;
  bool operator==(const KeyframeEntry&) const = default;
};

/// The header values of an opened frames file, handed out by every frame source.
struct FramesInfo {
  std::uint32_t frame_count = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;  // exclusive
  std::uint32_t keyframe_interval = 0;
  std::uint16_t version = 0;
  std::uint16_t fps = 0;
  std::uint16_t universe_count = 0;
  bool operator==(const FramesInfo&) const = default;
};

inline constexpr std::uint64_t FNV1A64_OFFSET_BASIS = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t FNV1A64_PRIME = 0x100000001b3ULL;

/// Folds `bytes` into an FNV-1a 64 hash (start from FNV1A64_OFFSET_BASIS).
std::uint64_t fnv1a64_update(std::uint64_t hash, std::span<const std::uint8_t> bytes);

/// FNV-1a 64 of `bytes`.
inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  return fnv1a64_update(FNV1A64_OFFSET_BASIS, bytes);
}

/// A hash as the manifest writes it: 16 lower-case hexadecimal digits.
std::string checksum_text(std::uint64_t hash);

/// Compares the manifest's framesChecksum (letter case ignored) with a computed hash.
std::expected<void, BundleError> check_checksum(std::string_view manifest_checksum, std::uint64_t hash);

/// Random access to the bytes of a frames file, for the open checks: the file on
/// disk (through the streaming reader) or the bytes in memory.
class FramesFileAccess {
 public:
  virtual ~FramesFileAccess() = default;
  /// The file's size in bytes.
  virtual std::expected<std::uint64_t, FramesError> size() = 0;
  /// Fills `out` with the bytes at `offset`; running past the end is a short read.
  virtual std::expected<void, FramesError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

/// What a frame source takes from a frames file that passed the open checks.
struct OpenedFrames {
  FramesInfo info;
  std::vector<KeyframeEntry> index;  // in file order
  std::uint64_t file_size = 0;       // as the checks saw it
};

/// The open checks of a frames file, in their order: size, header, loop range, trailer,
/// index bounds, loop start keyframe, then the comparison with the bundle's manifest.
/// File checks fail with BundleError::Frames, the comparison with BundleError::FramesMismatch.
std::expected<OpenedFrames, BundleError> open_frames(FramesFileAccess& file, const Bundle& bundle);

/// The frames file's path: the bundle directory joined with the manifest's framesFile.
std::filesystem::path frames_path(const Bundle& bundle);

/// Applies one record payload (kind byte first) to the universe buffers in place:
/// `universes` holds universe_count buffers of 512 bytes back to back.
std::expected<void, FramesError> decode_frame_record(std::span<const std::uint8_t> payload,
                                                     std::span<std::uint8_t> universes);

}  // namespace dmxshow
