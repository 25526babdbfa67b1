// Capturing live surfaces as bindings and writing bindings.json.
#include "dmxshow/bindings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "dmxshow/bundle.hpp"
#include "dmxshow/surface_index.hpp"
#include "file_read.hpp"

namespace dmxshow {

namespace {

/// True for a code point of the Unicode White_Space set.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// True when the text is empty or holds only white space. Bytes that are not UTF-8
/// are not white space.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::uint32_t c = 0;
    std::size_t len = 0;
    if (b0 < 0x80) {
      c = b0;
      len = 1;
    } else if (b0 >= 0xC2 && (b0 & 0xE0) == 0xC0) {
      c = b0 & 0x1Fu;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      c = b0 & 0x0Fu;
      len = 3;
    } else {
      return false;  // no white space lies beyond three bytes
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3Fu);
    }
    if ((len == 3 && c < 0x800) || !is_white_space(c)) return false;
    i += len;
  }
  return true;
}

/// Appends `s` as a JSON string.
void append_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

/// Appends an override as an object whose members sit at `indent` + 2 spaces.
void append_override(std::string& out, const SurfaceOverride& o, std::size_t indent) {
  std::vector<std::string> members;
  if (o.protocol) members.push_back("\"protocol\": \"" + std::string(protocol_name(*o.protocol)) + "\"");
  if (o.targetIp) {
    std::string m = "\"targetIp\": ";
    append_string(m, *o.targetIp);
    members.push_back(std::move(m));
  }
  if (o.sacnAddressingMode) {
    members.push_back("\"sacnAddressingMode\": \"" + std::string(addressing_name(*o.sacnAddressingMode)) + "\"");
  }
  if (o.sacnPriority) members.push_back("\"sacnPriority\": " + std::to_string(*o.sacnPriority));
  if (o.enabled) members.push_back(std::string("\"enabled\": ") + (*o.enabled ? "true" : "false"));
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out.append(indent + 2, ' ');
    out += members[i];
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  out.append(indent, ' ');
  out += '}';
}

/// Writes every byte of `text` to `fd` and forces it to the disk.
std::expected<void, IoError> write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

/// What `live` changes against `authored`, the first manifest surface of its id.
std::optional<std::pair<std::string, SurfaceOverride>> diff_against(const LiveSurface& live,
                                                                    const SurfaceBinding* authored) {
  if (authored == nullptr) return std::nullopt;
  SurfaceOverride o;
  if (live.targetIp != authored->targetIp) o.targetIp = live.targetIp;
  if (live.protocol != authored->protocol) o.protocol = live.protocol;
  if (live.sacnAddressingMode != authored->sacnAddressingMode) o.sacnAddressingMode = live.sacnAddressingMode;
  if (live.sacnPriority != authored->sacnPriority) o.sacnPriority = live.sacnPriority;
  if (!live.enabled) o.enabled = false;
  if (o == SurfaceOverride{}) return std::nullopt;
  return std::pair{live.id, std::move(o)};
}

}  // namespace

std::optional<std::pair<std::string, SurfaceOverride>> diff_surface(
    const LiveSurface& live, const std::vector<SurfaceBinding>& surfaces) {
  return diff_against(live, surface_by_id(surfaces, live.id));
}

Bindings Bindings::capture(const ShowManifest& manifest, const std::vector<LiveSurface>& live,
                           std::optional<std::string> egress) {
  Bindings b;
  const SurfaceIndex authored(manifest.surfaces);
  for (const LiveSurface& surface : live) {
    const std::optional<std::size_t> at = authored.find(surface.id);
    if (auto diff = diff_against(surface, at ? &manifest.surfaces[*at] : nullptr)) {
      b.surfaces.insert_or_assign(std::move(diff->first), std::move(diff->second));
    }
  }
  if (egress && !is_blank(*egress)) b.bindInterface = std::move(egress);
  return b;
}

std::string bindings_json_text(const Bindings& b) {
  if (b.surfaces.empty() && !b.bindInterface) return "{}";
  std::string out = "{\n";
  if (!b.surfaces.empty()) {
    out += "  \"surfaces\": {\n";
    std::size_t left = b.surfaces.size();
    for (const auto& [id, o] : b.surfaces) {
      out += "    ";
      append_string(out, id);
      out += ": ";
      append_override(out, o, 4);
      if (--left != 0) out += ',';
      out += '\n';
    }
    out += "  }";
    if (b.bindInterface) out += ',';
    out += '\n';
  }
  if (b.bindInterface) {
    out += "  \"bindInterface\": ";
    append_string(out, *b.bindInterface);
    out += '\n';
  }
  out += '}';
  return out;
}

std::expected<void, IoError> Bundle::save_bindings(const Bindings& next, const BeforeRename& before_rename) {
  static constexpr const char* TARGET = "bindings.json";
  static constexpr const char* PART = "bindings.json.part";
  const std::string text = bindings_json_text(next);
  auto failed = [](int err) { return std::unexpected(IoError::os(err)); };

  // Every step names its file inside the one directory that is synced at the end; a
  // directory that cannot be opened fails the save before anything is created.
  FdGuard directory{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0) return failed(errno);

  // One save at a time in a bundle: saves share the part file's name, so without this a
  // second save takes the first one's file away and the first renames the second's text.
  // The lock is on the directory itself, so the bundle gains no file; it goes with the
  // descriptor however the save ends, so a save that dies holds nothing. A file system
  // that offers no such lock (NFS refuses it on a descriptor not open for writing)
  // saves as it did before, unlocked, rather than never.
  while (::flock(directory.fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF) break;
    return failed(errno);
  }

  // Under the lock no living save has a part file, so one found here was left by a save
  // that died before its rename (its text was never reported saved), or planted: it is
  // removed, and the new one is made here or not at all, never opened through a link or
  // a file that someone else put there.
  if (::unlinkat(directory.fd, PART, 0) != 0 && errno != ENOENT) return failed(errno);
  FdGuard file{::openat(directory.fd, PART, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (file.fd < 0) return failed(errno);
  struct stat made {};
  if (::fstat(file.fd, &made) != 0) {
    const int err = errno;
    ::unlinkat(directory.fd, PART, 0);  // just made under the lock: ours
    return failed(err);
  }
  // From here on a failure takes this save's part file away again, and only that file.
  auto abandon = [&directory, &made](IoError error) {
    struct stat now {};
    if (::fstatat(directory.fd, PART, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino) {
      ::unlinkat(directory.fd, PART, 0);
    }
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file.fd, text); !written) return abandon(std::move(written.error()));
  if (before_rename) {
    if (auto checked = before_rename(file.fd, dir / PART); !checked) return abandon(std::move(checked.error()));
  }
  // A failed close can mean the data never reached the file.
  if (::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR) return abandon(IoError::os(errno));
  if (::renameat(directory.fd, PART, directory.fd, TARGET) != 0) return abandon(IoError::os(errno));
  // Without this the rename may not survive a power cut; a save that cannot be made
  // to last reports failure, although bindings.json already holds the new text.
  if (::fsync(directory.fd) != 0) return failed(errno);
  bindings = next;
  return {};
}

}  // namespace dmxshow
