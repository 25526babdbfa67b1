// The frame source that reads the frames file from disk through a 1 MiB buffer.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dmxshow/frame_source.hpp"
#include "file_read.hpp"

namespace dmxshow {

namespace ff = frames_format;

namespace {

std::unexpected<FramesError> io_error(int err) { return std::unexpected<FramesError>(FramesError::Io{IoError::os(err)}); }

}  // namespace

// ---- FramesFileReader ----

FramesFileReader::FramesFileReader(int fd)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(ff::IO_BUFFER_SIZE)) {}

FramesFileReader::~FramesFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

FramesFileReader::FramesFileReader(FramesFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_pos_(std::exchange(other.file_pos_, 0)),
      buffer_(std::move(other.buffer_)),
      pos_(std::exchange(other.pos_, 0)),
      filled_(std::exchange(other.filled_, 0)) {}

FramesFileReader& FramesFileReader::operator=(FramesFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_pos_ = std::exchange(other.file_pos_, 0);
    buffer_ = std::move(other.buffer_);
    pos_ = std::exchange(other.pos_, 0);
    filled_ = std::exchange(other.filled_, 0);
  }
  return *this;
}

std::expected<std::uint64_t, FramesError> FramesFileReader::size() {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return io_error(errno);
  file_pos_ = static_cast<std::uint64_t>(end);
  pos_ = filled_ = 0;
  return static_cast<std::uint64_t>(end);
}

std::expected<void, FramesError> FramesFileReader::seek(std::uint64_t offset) {
  // Offsets past what off_t holds are refused by the system like any bad seek.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return io_error(EINVAL);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return io_error(errno);
  file_pos_ = offset;
  pos_ = filled_ = 0;
  return {};
}

std::expected<void, FramesError> FramesFileReader::read_exact(std::span<std::uint8_t> out) {
  std::uint8_t* dst = out.data();
  std::size_t want = out.size();
  while (want > 0) {
    if (pos_ < filled_) {
      const std::size_t take = std::min(want, filled_ - pos_);
      std::memcpy(dst, buffer_.get() + pos_, take);
      pos_ += take;
      dst += take;
      want -= take;
      continue;
    }
    // Empty buffer: a request at least as large as the buffer bypasses it.
    const bool direct = want >= ff::IO_BUFFER_SIZE;
    const ssize_t got = direct ? ::read(fd_, dst, want) : ::read(fd_, buffer_.get(), ff::IO_BUFFER_SIZE);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (got == 0) return std::unexpected(FramesError::Io{IoError::short_read()});
    file_pos_ += static_cast<std::uint64_t>(got);
    if (direct) {
      dst += got;
      want -= static_cast<std::size_t>(got);
    } else {
      pos_ = 0;
      filled_ = static_cast<std::size_t>(got);
    }
  }
  return {};
}

namespace {

/// The open checks' view of the file: every read is a seek and a read through the reader.
class FileAccess final : public FramesFileAccess {
 public:
  explicit FileAccess(FramesFileReader& reader) : reader_(reader) {}
  std::expected<std::uint64_t, FramesError> size() override { return reader_.size(); }
  std::expected<void, FramesError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (auto ok = reader_.seek(offset); !ok) return ok;
    return reader_.read_exact(out);
  }

 private:
  FramesFileReader& reader_;
};

}  // namespace

// ---- StreamingFrameSource ----

std::expected<StreamingFrameSource, BundleError> StreamingFrameSource::open(const Bundle& bundle) {
  const std::filesystem::path path = frames_path(bundle);
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(BundleError::Read{path, std::move(fd.error())});
  FramesFileReader reader(*fd);  // closes the file on every failure below
  FileAccess access(reader);
  auto opened = open_frames(access, bundle);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t file_size = opened->file_size;
  return StreamingFrameSource(std::move(*opened), std::move(reader), file_size);
}

StreamingFrameSource::StreamingFrameSource(OpenedFrames opened, FramesFileReader reader, std::uint64_t file_size)
    : IndexedFrameSource(std::move(opened)), reader_(std::move(reader)), file_size_(file_size) {}

std::expected<std::span<const std::uint8_t>, FramesError> StreamingFrameSource::read_record() {
  std::array<std::uint8_t, ff::RECORD_LENGTH_SIZE> prefix{};
  if (auto ok = reader_.read_exact(prefix); !ok) return std::unexpected(std::move(ok.error()));
  const std::uint32_t length = load_u32(prefix.data());
  // A length past the end of the file is a short read; finding that out before the
  // buffer grows keeps a damaged prefix from asking for gigabytes.
  const std::uint64_t at = reader_.position();
  if (at > file_size_ || file_size_ - at < length) {
    (void)reader_.seek(file_size_);
    return std::unexpected(FramesError::Io{IoError::short_read()});
  }
  if (record_.size() < length) record_.resize(length);
  const std::span<std::uint8_t> payload(record_.data(), length);
  if (auto ok = reader_.read_exact(payload); !ok) return std::unexpected(std::move(ok.error()));
  return std::span<const std::uint8_t>(payload);
}

std::expected<void, FramesError> StreamingFrameSource::move_to(std::uint64_t offset) {
  // An index offset past the end of the file reads short, as it does in memory, rather
  // than asking the system for a position it may refuse.
  return reader_.seek(std::min(offset, file_size_));
}

}  // namespace dmxshow
