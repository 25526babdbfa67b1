// Whole-file reads: the JSON files as UTF-8 text, the frames file as bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "dmxshow/files.hpp"
#include "file_read.hpp"
#include "utf8.hpp"

namespace dmxshow {

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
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
