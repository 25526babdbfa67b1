#pragma once
// Frame sources: read the frames of an opened frames file on demand and keep the
// current frame decoded in one block of universe buffers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <dmxshow/bundle.hpp>
#include <dmxshow/errors.hpp>
#include <dmxshow/frames.hpp>

namespace dmxshow {

/// A frame reader. Frames are numbered from 0; a decoded frame is universe_count
/// buffers of 512 bytes in slot order, back to back. A source is used by one thread
/// at a time and may be moved between threads whole.
class FrameSource {
 public:
  virtual ~FrameSource() = default;

  /// The header values copied at opening.
  virtual FramesInfo info() const = 0;
  /// Makes frame `frame` current and returns the buffers (valid until the next call).
  /// A record that cannot be read or decoded leaves no current frame, so the next
  /// seek or next starts again from a keyframe.
  virtual std::expected<std::span<const std::uint8_t>, FramesError> seek(std::uint32_t frame) = 0;
  /// Advances by the loop rule (current + 1 while below loop_end, else loop_start)
  /// and returns the number of the frame that is now current.
  virtual std::expected<std::uint32_t, FramesError> next() = 0;
  /// The buffers as they stand, without reading: zero before the first seek.
  virtual std::span<const std::uint8_t> current() const = 0;
};

/// The seeking and looping shared by both sources: the index, the universe buffers
/// and the current frame. Subclasses only supply the record bytes.
class IndexedFrameSource : public FrameSource {
 public:
  FramesInfo info() const final { return info_; }
  std::expected<std::span<const std::uint8_t>, FramesError> seek(std::uint32_t frame) final;
  std::expected<std::uint32_t, FramesError> next() final;
  std::span<const std::uint8_t> current() const final { return universes_; }

 protected:
  explicit IndexedFrameSource(OpenedFrames opened);

  /// Reads the length-prefixed record at the read position and returns its payload
  /// (valid until the next read); a short read is FramesError::Io "failed to fill whole buffer".
  virtual std::expected<std::span<const std::uint8_t>, FramesError> read_record() = 0;
  /// Moves the read position to a file offset.
  virtual std::expected<void, FramesError> move_to(std::uint64_t offset) = 0;

 private:
  std::expected<void, FramesError> decode_next_record();

  FramesInfo info_;
  std::vector<KeyframeEntry> index_;
  std::vector<std::uint8_t> universes_;
  std::optional<std::uint32_t> current_;
};

/// A frame source over the whole frames file held in memory.
class MemoryFrameSource final : public IndexedFrameSource {
 public:
  /// Takes over the frames file's bytes, makes the open checks and compares the header
  /// with the bundle's manifest. A failed file check is BundleError::Frames.
  static std::expected<MemoryFrameSource, BundleError> from_bytes(std::vector<std::uint8_t> bytes,
                                                                  const Bundle& bundle);

 private:
  MemoryFrameSource(OpenedFrames opened, std::vector<std::uint8_t> bytes);
  std::expected<std::span<const std::uint8_t>, FramesError> read_record() override;
  std::expected<void, FramesError> move_to(std::uint64_t offset) override;

  std::vector<std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

/// A buffered reader over a read-only file: one 1 MiB buffer, dropped on every seek.
class FramesFileReader {
 public:
  /// Takes over an open file descriptor; closes it when dropped.
  explicit FramesFileReader(int fd);
  ~FramesFileReader();
  FramesFileReader(FramesFileReader&& other) noexcept;
  FramesFileReader& operator=(FramesFileReader&& other) noexcept;
  FramesFileReader(const FramesFileReader&) = delete;
  FramesFileReader& operator=(const FramesFileReader&) = delete;

  /// The file's size, found by seeking to its end (the buffer is dropped).
  std::expected<std::uint64_t, FramesError> size();
  /// Moves to `offset` from the start of the file and drops what was buffered.
  std::expected<void, FramesError> seek(std::uint64_t offset);
  /// Fills `out` from the read position; a short read leaves the position at the end of the file.
  std::expected<void, FramesError> read_exact(std::span<std::uint8_t> out);
  /// The read position: the file offset of the next byte read_exact hands out.
  std::uint64_t position() const { return file_pos_ - (filled_ - pos_); }

 private:
  int fd_ = -1;
  std::uint64_t file_pos_ = 0;  // the file's own offset, after the buffered bytes
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

/// A frame source that reads the frames file from disk through a 1 MiB buffer.
class StreamingFrameSource final : public IndexedFrameSource {
 public:
  /// Opens the bundle's frames file, makes the open checks and compares the header
  /// with the manifest. The file stays open until the source is dropped.
  static std::expected<StreamingFrameSource, BundleError> open(const Bundle& bundle);

 private:
  StreamingFrameSource(OpenedFrames opened, FramesFileReader reader, std::uint64_t file_size);
  std::expected<std::span<const std::uint8_t>, FramesError> read_record() override;
  std::expected<void, FramesError> move_to(std::uint64_t offset) override;

  FramesFileReader reader_;
  std::uint64_t file_size_ = 0;
  std::vector<std::uint8_t> record_;  // reused for every payload; only grows
};

}  // namespace dmxshow
