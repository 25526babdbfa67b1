#pragma once
// Writing a whole text to a file descriptor.
#include <string_view>

#include "app_error.hpp"

namespace vesk {

/// Writes all of `text` to `fd`, resuming after signals. SIGPIPE is held back
/// meanwhile so that a reader that has gone shows as EPIPE rather than killing
/// the player.
Status write_all(int fd, std::string_view text);

}  // namespace vesk
