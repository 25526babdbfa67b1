// Peak resident memory of verification and streaming playback over a show of more
// than 1 GiB. Run by hand only (it writes the show under the temporary directory and
// deletes it afterwards); prints VmHWM after each phase.
#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>
#include <dmxshow/frames.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bundle_writer.hpp"

namespace {

namespace dt = dmxshow::testing;
namespace ff = dmxshow::frames_format;

// The show has 100 universes. Frames are added until the file passes TARGET_BYTES.
constexpr std::uint16_t UNIVERSES = 100;
constexpr std::uint64_t TARGET_BYTES = 1100ull * 1024 * 1024;  // a little over 1 GiB
constexpr std::uint32_t INDEX_EVERY = 30;

/// A /proc/self/status field in kB.
long status_kb(const char* field) {
  // Finds the line that starts with the field name and parses the number after it. The + 1 skips
  // the colon, and strtol skips the spaces before the digits. The result is -1 when no line
  // matches.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

/// Starts a new peak-RSS measurement (the kernel resets VmHWM to the current RSS).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes the bytes and folds them into the running FNV-1a hash. This produces the checksum for the
// manifest as the file is written, without reading the file back.
void put(std::ofstream& out, std::uint64_t& hash, const std::vector<std::uint8_t>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  hash = dmxshow::fnv1a64_update(hash, bytes);
}

// Little-endian encoding of the low n bytes of v. For example, le(0x1234, 2) gives {0x34, 0x12}.
std::vector<std::uint8_t> le(std::uint64_t v, int n) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

}  // namespace

int main() {
  dt::TempDir tmp;
  const auto dir = tmp / "big.dmxshow";
  std::filesystem::create_directories(dir);

  // Every frame is a keyframe of noisy values (about 100 KiB each); the index lists every 30th.
  std::ofstream out(dir / "frames.bin", std::ios::binary);
  std::uint64_t hash = dmxshow::FNV1A64_OFFSET_BASIS;
  // A per-frame size used only to choose the frame count. With 100 universes it is 102,405 bytes,
  // so 1100 MiB / 102,405 + 1 = 11,264 frames.
  const std::uint64_t per_frame = 4 + 1 + std::uint64_t{UNIVERSES} * 1024;
  const auto frames = static_cast<std::uint32_t>(TARGET_BYTES / per_frame + 1);
  std::vector<std::uint8_t> header = {'V', 'E', 'S', 'K', 'D', 'M', 'X', '1'};
  // The header is the magic followed by little-endian fields, 40 bytes in all. Record offsets
  // start at ff::HEADER_SIZE, so the index is right only if these sizes agree.
  for (auto part : {le(1, 2), le(30, 2), le(frames, 4), le(UNIVERSES, 2), le(512, 2), le(0, 4), le(frames, 4),
                    le(INDEX_EVERY, 4), le(0, 8)}) {
    header.insert(header.end(), part.begin(), part.end());
  }
  put(out, hash, header);
  std::vector<dmxshow::KeyframeEntry> index;
  std::uint64_t offset = ff::HEADER_SIZE;
  // An xorshift generator with shifts 13, 7 and 17. Its state must start nonzero, because a zero
  // state stays zero.
  std::uint64_t state = 88172645463325252ull;
  dt::Frame frame(std::size_t{UNIVERSES} * 512);
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (auto& v : frame) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      v = static_cast<std::uint8_t>(state);
    }
    const auto payload = dt::keyframe_payload(frame, UNIVERSES);
    // The index lists frames 0, 30, 60 and so on, each with the byte offset where its length
    // prefix starts.
    if (f % INDEX_EVERY == 0) index.push_back({f, offset});
    put(out, hash, le(payload.size(), 4));
    put(out, hash, payload);
    // Moves past the 4-byte length prefix and the payload. After the loop, offset is the position
    // where the tail begins.
    offset += 4 + payload.size();
  }
  // The tail holds the entry count, then a 4-byte frame and 8-byte offset per entry, then the
  // tail's own start offset and the magic again.
  std::vector<std::uint8_t> tail = le(index.size(), 4);
  for (const auto& e : index) {
    for (auto part : {le(e.frame, 4), le(e.offset, 8)}) tail.insert(tail.end(), part.begin(), part.end());
  }
  for (auto part : {le(offset, 8), std::vector<std::uint8_t>{'V', 'E', 'S', 'K', 'D', 'M', 'X', '1'}}) {
    tail.insert(tail.end(), part.begin(), part.end());
  }
  put(out, hash, tail);
  out.close();

  dt::BundleDescription desc = dt::BundleDescription::simple(UNIVERSES, 0);
  desc.keyframe_every = INDEX_EVERY;
  // Brings the manifest into line with the frame count actually written. The duration is frames /
  // 30.0.
  desc.edit_manifest = [frames](dmxshow::ShowManifest& m) {
    m.show.frameCount = frames;
    m.show.loopEndFrame = frames;
    m.show.durationS = frames / 30.0;
  };
  // The hash covers every byte put() wrote: header, records and tail. It is the checksum that
  // verify_frames checks.
  const std::string manifest = dt::manifest_json(dt::make_manifest(desc, dmxshow::checksum_text(hash)));
  tmp.write_file("big.dmxshow/manifest.json", manifest);
  const auto size = std::filesystem::file_size(dir / "frames.bin");
  std::printf("frames file: %.2f GiB, %u frames x %u universes\n", static_cast<double>(size) / (1 << 30), frames,
              UNIVERSES);

  auto bundle = dmxshow::Bundle::open(dir);
  if (!bundle) {
    std::fprintf(stderr, "%s\n", bundle.error().message().c_str());
    return 1;
  }
  reset_peak();
  std::printf("before: VmRSS %ld kB\n", status_kb("VmRSS"));

  if (auto ok = bundle->verify_frames(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  std::printf("verify_frames: VmHWM %ld kB\n", status_kb("VmHWM"));

  reset_peak();
  auto source = dmxshow::StreamingFrameSource::open(*bundle);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().message().c_str());
    return 1;
  }
  std::uint64_t checksum = 0;
  for (std::uint32_t i = 0; i < frames + 10; ++i) {  // the whole show, then wrap
    if (auto n = source->next(); !n) {
      std::fprintf(stderr, "%s\n", n.error().message().c_str());
      return 1;
    }
    // Reads one channel per frame, rotating with i, and prints the sum at the end, so each frame's
    // data is actually used.
    checksum += source->current()[i % source->current().size()];
  }
  // Seeks to the end, to the start, to the middle and near the start. The results are discarded,
  // and the peak is read after them, so the seeks count toward it.
  for (std::uint32_t f : {frames - 1, 17u, frames / 2, 3u}) (void)source->seek(f);
  std::printf("streaming playback of every frame: VmHWM %ld kB (sum %llu)\n", status_kb("VmHWM"),
              static_cast<unsigned long long>(checksum));
  return 0;
}
