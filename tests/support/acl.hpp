#pragma once
// POSIX access ACLs in the kernel's own form, set and read through extended
// attributes, so that tests need no ACL tools.
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace vesk::testing {

/// One entry: a tag (below), permissions (4 read, 2 write, 1 execute) and, for
/// the named entries, a user or group id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = 0xFFFFFFFF;
};
inline constexpr std::uint16_t ACL_OWNER = 0x01, ACL_USER = 0x02, ACL_GROUP_OWNER = 0x04, ACL_MASK = 0x10,
                               ACL_OTHERS = 0x20;

/// Version 2, then the entries (in tag order, as the kernel wants them), little-endian.
inline std::string acl_value(std::initializer_list<AclEntry> entries) {
  std::string value = {2, 0, 0, 0};
  auto put = [&value](std::uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) value += static_cast<char>((v >> (8 * b)) & 0xFF);
  };
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return value;
}

/// Sets the access ACL; false where the file system has none.
inline bool set_access_acl(const std::filesystem::path& path, const std::string& value) {
  return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

/// The access ACL as stored; empty when the file has none.
inline std::string access_acl(const std::filesystem::path& path) {
  std::string value(1024, '\0');
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return value;
}

/// What `setfacl -m u:UID:r` makes of a file of mode 0600: the owner's
/// read and write, read for `uid`, nothing for anyone else.
inline std::string read_for_user(std::uint32_t uid) {
  return acl_value({{ACL_OWNER, 6}, {ACL_USER, 4, uid}, {ACL_GROUP_OWNER, 0}, {ACL_MASK, 4}, {ACL_OTHERS, 0}});
}

}  // namespace vesk::testing
