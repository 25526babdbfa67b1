#pragma once
// UTF-8 checks for the texts the library reads and prints.
#include <string>
#include <string_view>

namespace dmxshow {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace dmxshow
