// Fuzzes the frames file: the open checks, then every frame through both sources,
// which must agree on every frame, number and error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>
#include <dmxshow/frames.hpp>

namespace {

namespace ff = dmxshow::frames_format;

// Caps that keep one input fast: frames walked, universes decoded.
constexpr std::uint32_t MAX_FRAMES_WALKED = 512;
constexpr std::uint16_t MAX_UNIVERSES = 64;
constexpr std::size_t MAX_INPUT_BYTES = 256 * 1024;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sources disagree: %s\n", what);
    std::abort();
  }
}

template <class A, class B>
void same_result(const A& a, const B& b, const char* what) {
  const std::string ma = a.has_value() ? "ok" : a.error().message();
  const std::string mb = b.has_value() ? "ok" : b.error().message();
  if (ma != mb) std::fprintf(stderr, "memory: %s\nstreaming: %s\n", ma.c_str(), mb.c_str());
  check(ma == mb, what);
}

/// A bundle whose manifest agrees with the header, so the sources get past the open.
dmxshow::Bundle bundle_for(const std::uint8_t* data, std::size_t size, const std::filesystem::path& file) {
  dmxshow::Bundle bundle;
  bundle.dir = file.parent_path();
  bundle.manifest.framesFile = file.filename().string();
  if (size >= ff::HEADER_SIZE) {
    dmxshow::ShowManifest& m = bundle.manifest;
    m.show.fps = dmxshow::load_u16(data + ff::OFF_FPS);
    m.show.frameCount = dmxshow::load_u32(data + ff::OFF_FRAME_COUNT);
    m.universeCount = dmxshow::load_u16(data + ff::OFF_UNIVERSE_COUNT);
    m.show.loopStartFrame = dmxshow::load_u32(data + ff::OFF_LOOP_START);
    m.show.loopEndFrame = dmxshow::load_u32(data + ff::OFF_LOOP_END);
    // Too many universes: let the comparison refuse the file rather than decode megabytes.
    if (m.universeCount > MAX_UNIVERSES) m.universeCount = 0;
  }
  return bundle;
}

/// The file the streaming source reads; removed when the process exits normally.
const std::filesystem::path& scratch_file() {
  struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz_frames_" + std::to_string(::getpid()) + ".bin");
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };
  static const Scratch scratch;
  return scratch.path;
}

void write_scratch(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(scratch_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_INPUT_BYTES) return 0;

  // The decoder alone, on the raw bytes, with two universes.
  std::vector<std::uint8_t> universes(2 * ff::CHANNELS, 0);
  (void)dmxshow::decode_frame_record({data, size}, universes);

  write_scratch(data, size);
  const dmxshow::Bundle bundle = bundle_for(data, size, scratch_file());
  auto memory = dmxshow::MemoryFrameSource::from_bytes(std::vector<std::uint8_t>(data, data + size), bundle);
  auto streaming = dmxshow::StreamingFrameSource::open(bundle);
  same_result(memory, streaming, "open");
  if (!memory) return 0;
  dmxshow::FrameSource& a = *memory;
  dmxshow::FrameSource& b = *streaming;
  check(a.info() == b.info(), "info");

  const std::uint32_t frames = std::min(a.info().frame_count, MAX_FRAMES_WALKED);
  auto same_frame = [&](const char* what) {
    check(std::ranges::equal(a.current(), b.current()), what);
  };
  for (std::uint32_t f = 0; f < frames; ++f) {
    same_result(a.seek(f), b.seek(f), "seek forward");
    same_frame("frame after seek forward");
  }
  for (std::uint32_t f = frames; f-- > 0 && frames - f < 16;) {
    same_result(a.seek(f), b.seek(f), "seek back");
    same_frame("frame after seek back");
  }
  same_result(a.seek(a.info().frame_count), b.seek(b.info().frame_count), "seek past the end");
  for (std::uint32_t i = 0; i < frames + 2; ++i) {
    auto x = a.next();
    auto y = b.next();
    same_result(x, y, "next");
    if (x) check(*x == *y, "next number");
    same_frame("frame after next");
  }
  return 0;
}
