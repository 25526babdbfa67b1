#pragma once
// install-readonly: runs the embedded setup script that makes a player box
// safe against power cuts.
#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"

namespace vesk {

/// The setup script, embedded from readonly.sh at build time.
extern const std::string_view READONLY_SCRIPT;

/// The operator account handed to the script: `user` when given (even when
/// empty), else `sudo_user` when it looks like a user name, else "".
std::string player_user_value(const std::optional<std::string>& user, const char* sudo_user);

/// Feeds the setup script to `bash -s` with PLAYER_USER and SERVICE_NAME set
/// and waits for it; a non-zero end of the script is an error. A non-empty
/// `user` must name an account (or its user id), else nothing runs.
Status install_readonly(const std::optional<std::string>& user, const std::string& name);

}  // namespace vesk
