// The frame source over the frames file held in memory.
#include <algorithm>
#include <cstring>
#include <utility>

#include "dmxshow/frame_source.hpp"

namespace dmxshow {

namespace {

/// The open checks' view of the bytes.
class MemoryAccess final : public FramesFileAccess {
 public:
  explicit MemoryAccess(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::uint64_t, FramesError> size() override { return bytes_.size(); }
  std::expected<void, FramesError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // The offset is checked against the size before subtracting, so the subtraction cannot wrap; a
    // read that does not fit wholly fails as a short read and copies nothing.
    if (offset > bytes_.size() || bytes_.size() - offset < out.size()) {
      return std::unexpected(FramesError::Io{IoError::short_read()});
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::expected<MemoryFrameSource, BundleError> MemoryFrameSource::from_bytes(std::vector<std::uint8_t> bytes,
                                                                           const Bundle& bundle) {
  // The access only views `bytes` while open_frames runs its checks; the vector itself is moved
  // into the source afterwards.
  MemoryAccess access(bytes);
  auto opened = open_frames(access, bundle);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return MemoryFrameSource(std::move(*opened), std::move(bytes));
}

MemoryFrameSource::MemoryFrameSource(OpenedFrames opened, std::vector<std::uint8_t> bytes)
    : IndexedFrameSource(std::move(opened)), data_(std::move(bytes)) {}

std::expected<std::span<const std::uint8_t>, FramesError> MemoryFrameSource::read_record() {
  // The payload is decoded straight from the file's bytes: no copy is needed in memory.
  const std::uint64_t size = data_.size();
  // A failed read leaves pos_ at or past the end, so every later read also fails short until
  // move_to sets a new position.
  auto short_read = [this, size]() {
    pos_ = std::max(pos_, size);
    return std::unexpected(FramesError::Io{IoError::short_read()});
  };
  // pos_ >= size is tested first so that size - pos_ never wraps below zero.
  if (pos_ >= size || size - pos_ < frames_format::RECORD_LENGTH_SIZE) return short_read();
  const std::uint32_t length = load_u32(data_.data() + pos_);
  pos_ += frames_format::RECORD_LENGTH_SIZE;
  if (size - pos_ < length) return short_read();
  // The payload points into data_ rather than being copied, so it stays backed by the bytes this
  // source holds.
  const std::span<const std::uint8_t> payload(data_.data() + pos_, length);
  pos_ += length;
  return payload;
}

std::expected<void, FramesError> MemoryFrameSource::move_to(std::uint64_t offset) {
  // No bound is checked here; an offset past the end makes the next read_record fail as a short
  // read.
  pos_ = offset;
  return {};
}

}  // namespace dmxshow
