// Opening and reading the bundle's files: the JSON files as UTF-8 text, the frames
// file as bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "dmxshow/files.hpp"
#include "file_read.hpp"
#include "utf8.hpp"

namespace dmxshow {

std::expected<int, IoError> open_regular_file(const std::filesystem::path& path) {
  // The system would take the name only up to the NUL: another file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(IoError::nul_in_name());
  // Non-blocking, so that a FIFO cannot hold the open; the type is then checked on the
  // file that was opened, not on the name, which may change in between. The flag does
  // nothing to the reads of a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  struct stat st {};
  std::optional<IoError> refused;
  if (::fstat(fd, &st) != 0) {
    refused = IoError::os(errno);
  } else if (S_ISDIR(st.st_mode)) {
    refused = IoError::os(EISDIR);  // what reading a directory says
  } else if (!S_ISREG(st.st_mode)) {
    refused = IoError::not_regular();  // a device or a FIFO might never end, or never start
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  }
  return fd;
}

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  auto fail = [fd](int err) {
    ::close(fd);
    return std::unexpected(IoError::os(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);

  // Sized from the file's length (one more byte to see the end in one read);
  // grows if the file turns out longer. A length no buffer can hold (a sparse file
  // says what it likes) is refused as memory that cannot be had, not thrown.
  std::vector<std::uint8_t> bytes;
  const auto wanted = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + 1;
  if (wanted > bytes.max_size()) return fail(ENOMEM);
  try {
    bytes.resize(static_cast<std::size_t>(wanted));
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > bytes.max_size() / 2) return fail(ENOMEM);
      try {
        bytes.resize(bytes.size() * 2);
      } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
      }
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::unexpected(IoError::invalid_utf8());
  return text;
}

}  // namespace dmxshow
