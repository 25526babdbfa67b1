#pragma once
// The bundle library's error values and the texts the operator reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dmxshow {

/// The text an operating-system error number reads as: "No such file or directory (os error 2)".
std::string os_error_text(int err);

/// An input/output error: an errno, or one of the fixed texts below (code 0).
struct IoError {
  int code = 0;      // errno; 0 for the fixed texts
  std::string text;  // what the error prints as

  /// An operating-system error with its "(os error N)" tail.
  static IoError os(int err);
  /// A read that ended before it got every byte it needed.
  static IoError short_read();
  /// A text file whose bytes are not UTF-8.
  static IoError invalid_utf8();
  /// A file name holding a NUL byte, which no file can have.
  static IoError nul_in_name();
  /// A file that is not a regular file (a device, a FIFO, a socket).
  static IoError not_regular();

  /// True for "no such file or directory".
  bool not_found() const;
  const std::string& message() const { return text; }
  bool operator==(const IoError&) const = default;
};

/// A JSON read error: what went wrong and where (line and column of a syntax error,
/// or the path of the offending value, such as `show.fps`).
struct JsonError {
  std::string what;          // the description alone
  std::string path;          // dotted path of the value; empty at the top level or for syntax errors
  std::size_t line = 0;      // 1-based; 0 when the error is placed by path
  std::size_t column = 0;

  /// The description followed by its place ("... at line 1, column 0" or "... at show.fps").
  std::string message() const;
  bool operator==(const JsonError&) const = default;
};

/// An error of the frames file checks, the record decoder and the frame sources.
class FramesError {
 public:
  struct Io { IoError error; };
  struct BadMagic {};
  struct Truncated {};
  struct MalformedRun {};
  struct UnsupportedVersion { std::uint16_t version = 0; };
  struct ChannelCount { std::uint16_t count = 0; };
  /// One of "frame_count is 0", "loop range is outside the show", "loop start frame is not a keyframe".
  struct Inconsistent { std::string what; };
  struct FrameOutOfRange { std::uint32_t frame = 0; };

  using Variant = std::variant<Io, BadMagic, Truncated, MalformedRun, UnsupportedVersion,
                               ChannelCount, Inconsistent, FrameOutOfRange>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, FramesError>)
  FramesError(T&& alt) : value(std::forward<T>(alt)) {}  // NOLINT: implicit from a variant

  /// True when this error is the variant T.
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  /// The variant T, or nullptr.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  /// The message the operator reads.
  std::string message() const;

  Variant value;
};

/// An error of the manifest's parse or consistency checks.
class ManifestError {
 public:
  struct Parse { JsonError error; };
  struct UnsupportedFormatVersion { std::uint16_t version = 0; };
  struct UnsupportedChecksumAlgo { std::string algo; };  // as written in the file
  /// One of the fixed texts of the consistency checks.
  struct Inconsistent { std::string what; };

  using Variant = std::variant<Parse, UnsupportedFormatVersion, UnsupportedChecksumAlgo, Inconsistent>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, ManifestError>)
  ManifestError(T&& alt) : value(std::forward<T>(alt)) {}  // NOLINT: implicit from a variant

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  /// The message the operator reads.
  std::string message() const;

  Variant value;
};

/// The error of opening a bundle and of verifying or opening its frames file.
class BundleError {
 public:
  struct NotABundleDir { std::filesystem::path path; };  // exactly as the caller passed it
  struct Read { std::filesystem::path path; IoError error; };
  struct Manifest { ManifestError error; };
  struct Parse { std::filesystem::path path; JsonError error; };  // bindings.json only
  struct Frames { FramesError error; };
  /// One of "universe count differs", "frame count differs", "fps differs", "loop range differs".
  struct FramesMismatch { std::string what; };
  struct ChecksumMismatch {
    std::string expected;  // the manifest's text, ASCII letters lower-cased
    std::string actual;    // computed, 16 lower-case hex digits
  };

  using Variant =
      std::variant<NotABundleDir, Read, Manifest, Parse, Frames, FramesMismatch, ChecksumMismatch>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, BundleError>)
  BundleError(T&& alt) : value(std::forward<T>(alt)) {}  // NOLINT: implicit from a variant

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  /// The message the operator reads.
  std::string message() const;

  Variant value;
};

/// A path as display text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace dmxshow
