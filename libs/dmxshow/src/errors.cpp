// Messages of the library's errors.
#include "dmxshow/errors.hpp"

#include <cerrno>
#include <cstring>

#include "utf8.hpp"

namespace dmxshow {

namespace {

// Merges the lambdas into one callable so that std::visit picks the one matching each
// alternative's type; every message() below must cover every alternative or it does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Adds the number to the system text, e.g. err 2 gives "<system text> (os error 2)".
std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text is copied into the result before buf goes out of scope, whichever buffer strerror_r
  // pointed at.
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

IoError IoError::os(int err) { return IoError{err, os_error_text(err)}; }
// These errors carry code 0, so not_found() is false for them; only os() keeps an errno.
IoError IoError::short_read() { return IoError{0, "failed to fill whole buffer"}; }
IoError IoError::invalid_utf8() { return IoError{0, "stream did not contain valid UTF-8"}; }
IoError IoError::nul_in_name() { return IoError{0, "file name contained an unexpected NUL byte"}; }
IoError IoError::not_regular() { return IoError{0, "not a regular file"}; }
// Bundle::open relies on this to treat a missing bindings.json as absent rather than as a failure.
bool IoError::not_found() const { return code == ENOENT; }

std::string JsonError::message() const {
  if (line != 0) {
    return what + " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  if (!path.empty()) return what + " at " + path;
  return what;
}

// Goes through lossy_utf8, so a name that is not UTF-8 can still be shown in a message.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string FramesError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "frames.bin io error: " + e.error.message(); },
          [](const BadMagic&) { return std::string("frames.bin has a bad magic"); },
          [](const Truncated&) { return std::string("frames.bin is truncated"); },
          [](const MalformedRun&) { return std::string("frames.bin has a malformed run"); },
          [](const UnsupportedVersion& e) {
            return "frames.bin format version " + std::to_string(e.version) +
                   " is not supported (this reader implements version 1)";
          },
          [](const ChannelCount& e) {
            return "frames.bin declares " + std::to_string(e.count) +
                   " channels per universe, expected 512";
          },
          [](const Inconsistent& e) { return "frames.bin header is inconsistent: " + e.what; },
          [](const FrameOutOfRange& e) {
            return "frame " + std::to_string(e.frame) + " is past the end of the show";
          },
      },
      value);
}

// The Parse alternative wraps a JsonError, so its position or path text comes from
// JsonError::message above.
std::string ManifestError::message() const {
  return std::visit(
      Overloaded{
          [](const Parse& e) { return "manifest.json is not valid: " + e.error.message(); },
          [](const UnsupportedFormatVersion& e) {
            return "manifest formatVersion " + std::to_string(e.version) +
                   " is not supported (this player implements version 1); export the show "
                   "again with a matching Vesk version";
          },
          [](const UnsupportedChecksumAlgo& e) {
            return "manifest checksumAlgo '" + e.algo + "' is not supported (expected fnv1a64)";
          },
          [](const Inconsistent& e) { return "manifest.json is inconsistent: " + e.what; },
      },
      value);
}

// Manifest and Frames pass the inner message on unchanged, so those errors read the same alone or
// wrapped in a BundleError.
std::string BundleError::message() const {
  return std::visit(
      Overloaded{
          [](const NotABundleDir& e) {
            return path_text(e.path) + " is not a .dmxshow bundle directory";
          },
          [](const Read& e) { return "cannot read " + path_text(e.path) + ": " + e.error.message(); },
          [](const Manifest& e) { return e.error.message(); },
          [](const Parse& e) { return path_text(e.path) + " is not valid: " + e.error.message(); },
          [](const Frames& e) { return e.error.message(); },
          [](const FramesMismatch& e) {
            return "frames.bin does not match manifest.json: " + e.what;
          },
          [](const ChecksumMismatch& e) {
            // expected has already been lowercased by check_checksum, so both values print in the
            // same case.
            return "frames.bin checksum " + e.actual + " does not match the manifest (" +
                   e.expected + "); the bundle is corrupt or incomplete";
          },
      },
      value);
}

}  // namespace dmxshow
