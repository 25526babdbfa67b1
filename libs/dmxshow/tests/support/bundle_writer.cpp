// Test support: the bundle writer.
#include "bundle_writer.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace dmxshow::testing {

namespace fs = std::filesystem;
namespace ff = frames_format;

// ---- TempDir ----

TempDir::TempDir() {
  // mkdtemp replaces the trailing six X characters in place, so the pattern must live in a
  // writable buffer; the non-const data() of the std::string provides one, and the filled-in name
  // is what gets stored.
  std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // mkdtemp reports failure through errno, which is wrapped here so the pattern shows up in the
    // exception text.
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path_, so only the object that still owns the directory
  // deletes it.
  if (path_.empty()) return;
  // The error_code overloads keep the destructor from throwing.
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // A test may have taken permissions away: give them back and try once more.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    std::error_code ignored;
    // The root is handled separately because the recursive walk visits only what lies below it.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
}

// Clearing other.path_ explicitly matters because a moved-from path is not guaranteed to be empty,
// and the source's destructor would otherwise remove the directory this object now owns.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Moving the current directory into a local makes that local's destructor delete it at the end
    // of this block; the self-check keeps an object from deleting its own directory.
    TempDir dropped(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

fs::path TempDir::write_file(const fs::path& name, std::string_view content) const {
  fs::path target = path_ / name;
  // Creating parent directories lets name contain subdirectories; an existing file is overwritten.
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

// ---- frames ----

Frame filled_frame(std::uint16_t universe_count, std::uint8_t value) {
  // The frame holds universe_count times CHANNELS bytes, all set to value; zero universes give an
  // empty frame.
  return Frame(std::size_t{universe_count} * ff::CHANNELS, value);
}

Frame make_frame(std::uint16_t universe_count,
                 const std::function<std::uint8_t(std::uint16_t, std::uint16_t)>& value) {
  // Frames are laid out universe by universe, so channel c of universe u sits at byte u * CHANNELS
  // + c.
  Frame frame(std::size_t{universe_count} * ff::CHANNELS);
  for (std::uint16_t u = 0; u < universe_count; ++u) {
    for (std::uint16_t c = 0; c < ff::CHANNELS; ++c) frame[std::size_t{u} * ff::CHANNELS + c] = value(u, c);
  }
  return frame;
}

Frame pattern_frame(std::uint32_t frame, std::uint16_t universe_count) {
  return make_frame(universe_count, [frame](std::uint16_t u, std::uint16_t c) -> std::uint8_t {
    // Only channels 0 to 15 carry data, wrapping modulo 256; for example frame 5, universe 2,
    // channel 1 gives 5 + 6 + 1 = 12. Each of these 16 channels rises by one per frame, so
    // consecutive pattern frames differ in one 16-channel span per universe.
    return c < 16 ? static_cast<std::uint8_t>((frame + 3u * u + c) & 0xFFu) : 0;
  });
}

namespace {

// All multi-byte fields are written little-endian, low byte first.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites two bytes already present, which allows a count to be filled in after the bytes that
// follow it.
void set_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_magic(std::vector<std::uint8_t>& out, std::string_view magic) {
  for (std::size_t i = 0; i < ff::MAGIC_SIZE; ++i) {
    // The magic is zero-padded or cut to exactly MAGIC_SIZE bytes, so tampered magics of any
    // length keep the header layout.
    out.push_back(i < magic.size() ? static_cast<std::uint8_t>(magic[i]) : 0);
  }
}

void check_frame_size(const Frame& frame, std::uint16_t universe_count) {
  if (frame.size() != std::size_t{universe_count} * ff::CHANNELS) {
    throw std::invalid_argument("a frame must hold universe_count * 512 bytes");
  }
}

}  // namespace

std::vector<std::uint8_t> keyframe_payload(const Frame& frame, std::uint16_t universe_count) {
  check_frame_size(frame, universe_count);
  // A keyframe is a kind byte followed by (count, value) run pairs for each universe in order.
  std::vector<std::uint8_t> out{ff::KIND_KEYFRAME};
  for (std::size_t u = 0; u < universe_count; ++u) {
    const std::uint8_t* ch = frame.data() + u * ff::CHANNELS;
    std::size_t c = 0;
    while (c < ff::CHANNELS) {
      std::size_t run = 1;
      while (c + run < ff::CHANNELS && run < 255 && ch[c + run] == ch[c]) ++run;
      out.push_back(static_cast<std::uint8_t>(run));
      out.push_back(ch[c]);
      c += run;
    }
  }
  return out;
}

std::vector<std::uint8_t> delta_payload(const Frame& before, const Frame& after, std::uint16_t universe_count) {
  check_frame_size(before, universe_count);
  check_frame_size(after, universe_count);
  // The two zero bytes reserve room for the block count, which is patched at set_u16 below once
  // all universes have been scanned.
  std::vector<std::uint8_t> out{ff::KIND_DELTA, 0, 0};
  std::uint16_t blocks = 0;
  for (std::uint16_t u = 0; u < universe_count; ++u) {
    const std::size_t base = std::size_t{u} * ff::CHANNELS;
    std::vector<std::uint8_t> spans;
    std::uint16_t span_count = 0;
    std::size_t c = 0;
    while (c < ff::CHANNELS) {
      // Unchanged channels are skipped; a span covers the following run of changed channels,
      // capped at 255 and kept within the universe.
      if (before[base + c] == after[base + c]) {
        ++c;
        continue;
      }
      std::size_t n = 1;
      while (c + n < ff::CHANNELS && n < 255 && before[base + c + n] != after[base + c + n]) ++n;
      // Each span is a u16 start channel, a u8 length, and then the new values; consecutive
      // pattern frames give start 0, length 16, then 16 bytes.
      put_u16(spans, static_cast<std::uint16_t>(c));
      spans.push_back(static_cast<std::uint8_t>(n));
      spans.insert(spans.end(), after.begin() + static_cast<std::ptrdiff_t>(base + c),
                   after.begin() + static_cast<std::ptrdiff_t>(base + c + n));
      ++span_count;
      c += n;
    }
    // Universes without changes get no block, so two identical frames encode as the kind byte plus
    // a zero count.
    if (span_count == 0) continue;
    put_u16(out, u);
    put_u16(out, span_count);
    out.insert(out.end(), spans.begin(), spans.end());
    ++blocks;
  }
  set_u16(out, 1, blocks);
  return out;
}

std::string checksum_hex(const std::vector<std::uint8_t>& bytes) { return checksum_text(fnv1a64(bytes)); }

EncodedFrames encode_frames(const BundleDescription& desc) {
  // The universe count comes from desc.universes, and every frame is checked against it when
  // encoded.
  const auto universe_count = static_cast<std::uint16_t>(desc.universes.size());
  const auto frame_count = static_cast<std::uint32_t>(desc.frames.size());
  const std::uint32_t loop_end = desc.loop_end.value_or(frame_count);
  // Each tamper field that is set replaces the value that would normally be written, which is how
  // the tests build damaged files.
  const FramesTamper& t = desc.tamper;

  EncodedFrames enc;
  std::vector<std::uint8_t>& out = enc.bytes;
  put_magic(out, t.magic.value_or(std::string(ff::MAGIC)));
  put_u16(out, t.version.value_or(ff::VERSION));
  put_u16(out, t.fps.value_or(desc.fps));
  put_u32(out, t.frame_count.value_or(frame_count));
  put_u16(out, t.universe_count.value_or(universe_count));
  put_u16(out, t.channels.value_or(ff::CHANNELS));
  put_u32(out, t.loop_start.value_or(desc.loop_start));
  put_u32(out, t.loop_end.value_or(loop_end));
  put_u32(out, t.keyframe_interval.value_or(desc.keyframe_every));
  put_u64(out, 0);  // reserved

  std::vector<KeyframeEntry> index;
  for (std::uint32_t f = 0; f < frame_count; ++f) {
    // Keyframes fall on frame 0, the loop start, and every multiple of keyframe_every, with zero
    // turning off the multiples; with interval 10 and loop start 15 that gives 0, 10, 15, 20, and
    // so on.
    const bool key = f == 0 || f == desc.loop_start || (desc.keyframe_every != 0 && f % desc.keyframe_every == 0);
    // Offsets point at each record's 4-byte length prefix, so records[f] + 4 is the kind byte that
    // tamper edits target.
    enc.record_offsets.push_back(out.size());
    if (key) index.push_back({f, out.size()});
    const std::vector<std::uint8_t> payload = key ? keyframe_payload(desc.frames[f], universe_count)
                                                  : delta_payload(desc.frames[f - 1], desc.frames[f], universe_count);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  }

  // Index edits change only the index that gets written and returned; the records themselves are
  // left alone.
  if (t.edit_index) t.edit_index(index);
  enc.index = index;
  const std::uint64_t index_at = out.size();
  // An overridden count can disagree with the number of entries actually written after it.
  put_u32(out, t.index_count.value_or(static_cast<std::uint32_t>(index.size())));
  for (const KeyframeEntry& e : index) {
    put_u32(out, e.frame);
    put_u64(out, e.offset);
  }
  // The trailer is the index offset followed by the magic; an override can point away from where
  // the index really starts.
  enc.index_offset = t.index_offset.value_or(index_at);
  put_u64(out, enc.index_offset);
  put_magic(out, t.trailer_magic.value_or(std::string(ff::MAGIC)));

  // Taking the checksum before raw edits makes the manifest disagree with the damaged bytes;
  // taking it afterwards makes it agree, so the damage can only show up when decoding.
  if (t.checksum_before_raw_edits) enc.checksum = checksum_hex(out);
  if (t.edit) t.edit(out, enc.record_offsets);
  if (t.truncate_to && *t.truncate_to < out.size()) out.resize(*t.truncate_to);
  // at() throws if a flipped position lies past the end, which includes the end of a truncated
  // file.
  for (std::size_t at : t.flip_bytes) out.at(at) ^= 0xFF;
  if (!t.checksum_before_raw_edits) enc.checksum = checksum_hex(out);
  return enc;
}

// ---- manifest ----

BundleDescription BundleDescription::simple(std::uint16_t universe_count, std::uint32_t frame_count) {
  BundleDescription desc;
  SurfaceBinding surface;
  surface.id = "s1";
  surface.name = "Surface 1";
  surface.protocol = Protocol::ArtNet;
  surface.targetIp = "127.0.0.1";
  surface.sacnAddressingMode = SacnAddressingMode::Multicast;
  surface.sacnPriority = 100;
  // Slot u maps to universe number u + 1 on the single Art-Net surface s1.
  for (std::uint16_t u = 0; u < universe_count; ++u) {
    const auto number = static_cast<std::uint16_t>(u + 1);
    desc.universes.push_back(UniverseSlot{u, "s1", number});
    surface.universes.push_back(number);
  }
  desc.surfaces.push_back(surface);
  for (std::uint32_t f = 0; f < frame_count; ++f) desc.frames.push_back(pattern_frame(f, universe_count));
  return desc;
}

ShowManifest make_manifest(const BundleDescription& desc, const std::string& checksum) {
  ShowManifest m;
  m.formatVersion = 1;
  m.show.name = desc.name;
  m.show.fps = desc.fps;
  m.show.frameCount = static_cast<std::uint32_t>(desc.frames.size());
  // An fps of zero yields a duration of 0 rather than a division by zero.
  m.show.durationS = desc.fps == 0 ? 0.0 : static_cast<double>(desc.frames.size()) / desc.fps;
  m.show.loopStartFrame = desc.loop_start;
  m.show.loopEndFrame = desc.loop_end.value_or(m.show.frameCount);
  m.show.keyframeInterval = desc.keyframe_every;
  m.framesFile = desc.frames_file;
  // Setting desc.checksum_text makes the manifest carry a checksum other than the computed one.
  m.framesChecksum = desc.checksum_text.value_or(checksum);
  m.checksumAlgo = "fnv1a64";
  m.universeCount = static_cast<std::uint16_t>(desc.universes.size());
  m.universes = desc.universes;
  m.surfaces = desc.surfaces;
  // edit_manifest runs last, so it can override any field set above.
  if (desc.edit_manifest) desc.edit_manifest(m);
  return m;
}

std::string manifest_json(const ShowManifest& m) {
  using nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are inserted, so the output follows the field order
  // here, indented by two spaces with a trailing newline.
  ordered_json show;
  show["name"] = m.show.name;
  show["fps"] = m.show.fps;
  show["frameCount"] = m.show.frameCount;
  show["durationS"] = m.show.durationS;
  show["loopStartFrame"] = m.show.loopStartFrame;
  show["loopEndFrame"] = m.show.loopEndFrame;
  show["keyframeInterval"] = m.show.keyframeInterval;
  ordered_json universes = ordered_json::array();
  for (const UniverseSlot& slot : m.universes) {
    ordered_json s;
    s["index"] = slot.index;
    s["surfaceId"] = slot.surfaceId;
    s["universe"] = slot.universe;
    universes.push_back(s);
  }
  ordered_json surfaces = ordered_json::array();
  for (const SurfaceBinding& b : m.surfaces) {
    ordered_json s;
    s["id"] = b.id;
    s["name"] = b.name;
    // Every protocol other than Sacn is written as artnet, and every addressing mode other than
    // Unicast as multicast.
    s["protocol"] = b.protocol == Protocol::Sacn ? "sacn" : "artnet";
    s["targetIp"] = b.targetIp;
    s["sacnAddressingMode"] = b.sacnAddressingMode == SacnAddressingMode::Unicast ? "unicast" : "multicast";
    s["sacnPriority"] = b.sacnPriority;
    s["universes"] = b.universes;
    surfaces.push_back(s);
  }
  ordered_json j;
  j["formatVersion"] = m.formatVersion;
  j["show"] = show;
  j["framesFile"] = m.framesFile;
  j["framesChecksum"] = m.framesChecksum;
  j["checksumAlgo"] = m.checksumAlgo;
  j["universeCount"] = m.universeCount;
  j["universes"] = universes;
  j["surfaces"] = surfaces;
  return j.dump(2) + "\n";
}

// ---- files ----

std::vector<std::uint8_t> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // istreambuf_iterator reads raw bytes without skipping whitespace.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

WrittenBundle write_bundle(const fs::path& dir, const BundleDescription& desc) {
  WrittenBundle written;
  written.dir = dir;
  fs::create_directories(dir);
  written.frames = encode_frames(desc);
  // The manifest is built after encoding so it can take the checksum of the frames.
  written.manifest = make_manifest(desc, written.frames.checksum);

  const fs::path frames_path = dir / written.manifest.framesFile;
  // When framesFile is empty, no frames file is written.
  if (!written.manifest.framesFile.empty()) {
    fs::create_directories(frames_path.parent_path());
    write_file_bytes(frames_path, written.frames.bytes);
  }
  // manifest_text is written exactly as given, while written.manifest still holds the generated
  // struct.
  const std::string manifest_text = desc.manifest_text.value_or(manifest_json(written.manifest));
  write_file_bytes(dir / "manifest.json", std::vector<std::uint8_t>(manifest_text.begin(), manifest_text.end()));
  if (desc.bindings_json) {
    write_file_bytes(dir / "bindings.json",
                     std::vector<std::uint8_t>(desc.bindings_json->begin(), desc.bindings_json->end()));
  }
  return written;
}

}  // namespace dmxshow::testing
