// The frames file: checksum, verification, open checks and record decoding.
#include "dmxshow/frames.hpp"
#include "dmxshow/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dmxshow/bundle.hpp"
#include "file_read.hpp"

namespace dmxshow {

namespace ff = frames_format;

// ---- checksum ----

std::uint64_t fnv1a64_update(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  // The hash is one serial chain of multiplies; taking eight bytes per load keeps
  // the loop bookkeeping off that chain.
  const std::uint8_t* p = bytes.data();
  // Takes the running hash and returns the new one, so a file can be hashed chunk by chunk as
  // verify_frames does: each byte is still folded in order.
  std::size_t n = bytes.size();
  while (n >= 8) {
    const std::uint64_t word = load_u64(p);  // byte i in bits 8i, whatever the host's order
    for (int i = 0; i < 8; ++i) {
      // Per byte, xor first and then multiply, the FNV-1a order.
      hash ^= (word >> (8 * i)) & 0xFFu;
      hash *= FNV1A64_PRIME;
    }
    p += 8;
    n -= 8;
  }
  // The 0 to 7 bytes left after the eight-byte loop.
  while (n-- > 0) {
    hash ^= *p++;
    hash *= FNV1A64_PRIME;
  }
  return hash;
}

// Always 16 lowercase hex digits, most significant first and zero-padded: 0xAB gives
// "00000000000000ab".
std::string checksum_text(std::uint64_t hash) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(16, '0');
  // i counts nibbles from the low end, and they are written from the right.
  for (std::size_t i = 0; i < 16; ++i) text[15 - i] = DIGITS[(hash >> (4 * i)) & 0xFu];
  return text;
}

// Only ASCII letters in the manifest value are lowercased, so uppercase hex matches; nothing pads
// or trims it, so "ab" does not match "00000000000000ab". A mismatch carries both texts for the
// message.
std::expected<void, BundleError> check_checksum(std::string_view manifest_checksum, std::uint64_t hash) {
  std::string expected(manifest_checksum);
  for (char& c : expected) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string actual = checksum_text(hash);
  if (expected == actual) return {};
  return std::unexpected(BundleError::ChecksumMismatch{std::move(expected), std::move(actual)});
}

std::filesystem::path frames_path(const Bundle& bundle) { return bundle.dir / bundle.manifest.framesFile; }

// Reads the whole file into memory and returns the bytes only if their checksum matches the
// manifest.
std::expected<std::vector<std::uint8_t>, BundleError> Bundle::read_frames() const {
  const std::filesystem::path path = frames_path(*this);
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(BundleError::Read{path, std::move(bytes.error())});
  if (auto ok = check_checksum(manifest.framesChecksum, fnv1a64(*bytes)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::move(*bytes);
}

// Hashes the file in IO_BUFFER_SIZE chunks, chaining fnv1a64_update from the offset basis, so
// memory use does not grow with the file.
std::expected<void, BundleError> Bundle::verify_frames() const {
  const std::filesystem::path path = frames_path(*this);
  auto read_error = [&path](IoError error) { return std::unexpected(BundleError::Read{path, std::move(error)}); };

  auto opened = open_regular_file(path);
  if (!opened) return read_error(std::move(opened.error()));
  // The guard closes the descriptor on every return below.
  FdGuard file{*opened};
  // The buffer is left uninitialised; only the got bytes each read filled are hashed.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ff::IO_BUFFER_SIZE);
  std::uint64_t hash = FNV1A64_OFFSET_BASIS;
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer.get(), ff::IO_BUFFER_SIZE);
    if (got < 0) return read_error(IoError::os(errno));  // not retried, whatever the cause
    if (got == 0) break;
    hash = fnv1a64_update(hash, {buffer.get(), static_cast<std::size_t>(got)});
  }
  return check_checksum(manifest.framesChecksum, hash);
}

// ---- open checks ----

namespace {

// Wraps a FramesError as a BundleError::Frames.
std::unexpected<BundleError> frames_error(FramesError error) {
  return std::unexpected<BundleError>(BundleError::Frames{std::move(error)});
}

}  // namespace

// Steps in order: size, header, trailer, index count, index entries, loop keyframe, then agreement
// with the manifest. All reads go through read_at at absolute offsets.
std::expected<OpenedFrames, BundleError> open_frames(FramesFileAccess& file, const Bundle& bundle) {
  auto size = file.size();
  if (!size) return frames_error(std::move(size.error()));
  const std::uint64_t file_size = *size;
  // The trailer offset below is computed as file_size minus TRAILER_SIZE only after this check has
  // passed.
  if (file_size < ff::MIN_FILE_SIZE) return frames_error(FramesError::Truncated{});

  std::array<std::uint8_t, ff::HEADER_SIZE> header{};
  if (auto ok = file.read_at(0, header); !ok) return frames_error(std::move(ok.error()));
  const std::uint8_t* h = header.data();
  if (std::memcmp(h + ff::OFF_MAGIC, ff::MAGIC.data(), ff::MAGIC_SIZE) != 0) {
    return frames_error(FramesError::BadMagic{});
  }
  FramesInfo info;
  info.version = load_u16(h + ff::OFF_VERSION);
  info.fps = load_u16(h + ff::OFF_FPS);
  info.frame_count = load_u32(h + ff::OFF_FRAME_COUNT);
  info.universe_count = load_u16(h + ff::OFF_UNIVERSE_COUNT);
  const std::uint16_t channels = load_u16(h + ff::OFF_CHANNELS);
  info.loop_start = load_u32(h + ff::OFF_LOOP_START);
  info.loop_end = load_u32(h + ff::OFF_LOOP_END);
  info.keyframe_interval = load_u32(h + ff::OFF_KEYFRAME_INTERVAL);
  // Every field is loaded first; version is checked before the channel count, so a file of an
  // unknown version reports its version.
  if (info.version != ff::VERSION) return frames_error(FramesError::UnsupportedVersion{info.version});
  if (channels != ff::CHANNELS) return frames_error(FramesError::ChannelCount{channels});
  if (info.frame_count == 0) return frames_error(FramesError::Inconsistent{"frame_count is 0"});
  // The loop range is half-open: with frame_count 100, 0..100 is accepted, 50..50 and 0..101 are
  // refused.
  if (info.loop_end > info.frame_count || info.loop_start >= info.loop_end) {
    return frames_error(FramesError::Inconsistent{"loop range is outside the show"});
  }

  std::array<std::uint8_t, ff::TRAILER_SIZE> trailer{};
  const std::uint64_t trailer_at = file_size - ff::TRAILER_SIZE;
  if (auto ok = file.read_at(trailer_at, trailer); !ok) return frames_error(std::move(ok.error()));
  // The trailer holds the index offset in its first 8 bytes and the magic from byte 8.
  if (std::memcmp(trailer.data() + 8, ff::MAGIC.data(), ff::MAGIC_SIZE) != 0) {
    return frames_error(FramesError::BadMagic{});
  }
  const std::uint64_t index_offset = load_u64(trailer.data());
  // The index must start after the header and leave room for its count before the trailer.
  if (index_offset < ff::HEADER_SIZE || index_offset > trailer_at - ff::INDEX_COUNT_SIZE) {
    return frames_error(FramesError::Truncated{});
  }

  std::array<std::uint8_t, ff::INDEX_COUNT_SIZE> count_bytes{};
  if (auto ok = file.read_at(index_offset, count_bytes); !ok) return frames_error(std::move(ok.error()));
  const std::uint32_t count = load_u32(count_bytes.data());
  const std::uint64_t entries_at = index_offset + ff::INDEX_COUNT_SIZE;
  // The product is taken in 64 bits; bytes left over between the last entry and the trailer are
  // tolerated.
  if (std::uint64_t{count} * ff::INDEX_ENTRY_SIZE > trailer_at - entries_at) {
    return frames_error(FramesError::Truncated{});
  }

  OpenedFrames opened{info, {}, file_size};
  // count has been bounded by the file size just above, so this reservation is too.
  opened.index.reserve(count);
  // Entries are read in chunks so that a large index needs no second copy of itself.
  std::array<std::uint8_t, ff::INDEX_ENTRY_SIZE * 1024> chunk{};
  for (std::uint32_t done = 0; done < count;) {
    // At most 1024 entries per read: a count of 2500 reads 1024, 1024, then 452.
    const std::uint32_t take = std::min<std::uint32_t>(count - done, 1024);
    const std::span<std::uint8_t> part(chunk.data(), std::size_t{take} * ff::INDEX_ENTRY_SIZE);
    if (auto ok = file.read_at(entries_at + std::uint64_t{done} * ff::INDEX_ENTRY_SIZE, part); !ok) {
      return frames_error(std::move(ok.error()));
    }
    for (std::size_t at = 0; at < part.size(); at += ff::INDEX_ENTRY_SIZE) {
      // Each entry is a 4-byte frame then an 8-byte offset, kept in file order;
      // IndexedFrameSource::seek scans from the back for the last entry at or before its frame.
      opened.index.push_back(KeyframeEntry{load_u32(part.data() + at), load_u64(part.data() + at + 4)});
    }
    done += take;
  }

  const bool loop_start_indexed =
      std::any_of(opened.index.begin(), opened.index.end(),
                  [&info](const KeyframeEntry& e) { return e.frame == info.loop_start; });
  // The loop range's first frame must appear in the index as a keyframe.
  if (!loop_start_indexed) return frames_error(FramesError::Inconsistent{"loop start frame is not a keyframe"});

  const ShowManifest& m = bundle.manifest;
  auto mismatch = [](const char* what) { return std::unexpected(BundleError::FramesMismatch{what}); };
  // Agreement with the manifest is checked last and reported as FramesMismatch rather than as a
  // frames error.
  if (info.universe_count != m.universeCount) return mismatch("universe count differs");
  if (info.frame_count != m.show.frameCount) return mismatch("frame count differs");
  if (info.fps != m.show.fps) return mismatch("fps differs");
  if (info.loop_start != m.show.loopStartFrame || info.loop_end != m.show.loopEndFrame) {
    return mismatch("loop range differs");
  }
  return opened;
}

// ---- record decoding ----

std::expected<void, FramesError> decode_frame_record(std::span<const std::uint8_t> payload,
                                                     std::span<std::uint8_t> universes) {
  // A keyframe rewrites every channel, while a delta writes only its spans, so universes must
  // already hold the previous frame for a delta.
  if (payload.empty()) return std::unexpected(FramesError::Truncated{});
  const std::uint8_t* p = payload.data();
  const std::size_t size = payload.size();
  // Any bytes past the last whole universe in the buffer are ignored.
  const std::size_t universe_count = universes.size() / ff::CHANNELS;

  if (p[0] == ff::KIND_KEYFRAME) {
    std::size_t pos = 1;
    for (std::size_t u = 0; u < universe_count; ++u) {
      std::uint8_t* out = universes.data() + u * ff::CHANNELS;
      std::size_t channel = 0;
      // Each universe is (count, value) pairs summing to exactly CHANNELS; with CHANNELS 512, runs
      // (255,0), (255,0), (2,7) fill it. Bytes after the last universe are ignored.
      while (channel < ff::CHANNELS) {
        // pos never passes size, so the subtraction cannot wrap.
        if (size - pos < 2) return std::unexpected(FramesError::Truncated{});
        const std::size_t count = p[pos];
        // A run that would cross a universe's end is malformed; runs are not split between
        // universes.
        if (count == 0 || channel + count > ff::CHANNELS) return std::unexpected(FramesError::MalformedRun{});
        std::memset(out + channel, p[pos + 1], count);
        channel += count;
        pos += 2;
      }
    }
    return {};
  }

  if (p[0] == ff::KIND_DELTA) {
    if (size < ff::DELTA_HEADER_SIZE) return std::unexpected(FramesError::Truncated{});
    // Layout: u16 block count at byte 1; each block has a u16 slot and a u16 span count; each span
    // has a u16 start, a length byte, then that many values.
    const std::size_t blocks = load_u16(p + 1);
    std::size_t pos = ff::DELTA_HEADER_SIZE;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (size - pos < ff::BLOCK_HEADER_SIZE) return std::unexpected(FramesError::Truncated{});
      const std::size_t slot = load_u16(p + pos);
      const std::size_t spans = load_u16(p + pos + 2);
      pos += ff::BLOCK_HEADER_SIZE;
      for (std::size_t s = 0; s < spans; ++s) {
        if (size - pos < ff::SPAN_HEADER_SIZE) return std::unexpected(FramesError::Truncated{});
        const std::size_t start = load_u16(p + pos);
        const std::size_t n = p[pos + 2];
        pos += ff::SPAN_HEADER_SIZE;
        // A zero-length span is allowed; start 510 with n 3 reaches 513 and is malformed when
        // CHANNELS is 512.
        if (start + n > ff::CHANNELS || size - pos < n) return std::unexpected(FramesError::MalformedRun{});
        // A slot past the universe count is checked like any other and then skipped.
        if (slot < universe_count && n > 0) std::memcpy(universes.data() + slot * ff::CHANNELS + start, p + pos, n);
        pos += n;
      }
    }
    return {};
  }

  // Any other kind byte is reported as a malformed run.
  return std::unexpected(FramesError::MalformedRun{});
}

}  // namespace dmxshow
