#pragma once
// File access shared by the bundle's readers and the save.
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>

#include "dmxshow/errors.hpp"

namespace dmxshow {

/// Closes a file descriptor on every way out.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

/// A read-only descriptor of the regular file at `path`. A name holding a NUL byte, and
/// anything but a regular file (a directory, a device, a FIFO), fail without blocking.
std::expected<int, IoError> open_regular_file(const std::filesystem::path& path);

/// The file at `path` as UTF-8 text; bytes that are not UTF-8 fail as a read error.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

}  // namespace dmxshow
