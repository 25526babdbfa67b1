#pragma once
// The program's logger: one line per record on stderr, or into the ring that
// the terminal UI shows while it runs.
#include <atomic>
#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vesk::log {

/// Levels in the facade's numbering; 0 (off) is only ever the state before install.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Log targets name the module that logs.
inline constexpr std::string_view TARGET_MAIN = "vesk_player";
inline constexpr std::string_view TARGET_ENGINE = "vesk_player::engine";
inline constexpr std::string_view TARGET_NET = "vesk_player::net";
inline constexpr std::string_view TARGET_SERVICE = "vesk_player::service";
inline constexpr std::string_view TARGET_TUI = "vesk_player::tui";

inline constexpr std::size_t LOG_SINK_LINES = 200;

/// One entry of the ring: the record's level (1..5) and its formatted line.
struct LogLine {
  int level;
  std::string text;
};

/// A bounded ring of log lines, oldest first.
class LogSink {
 public:
  /// Appends a line, dropping the oldest once the ring holds LOG_SINK_LINES.
  void push(LogLine line);
  /// A copy of the lines, oldest first; the lock is held only to copy.
  std::vector<LogLine> snapshot() const;
  /// A copy of the newest `count` lines at most, oldest first.
  std::vector<LogLine> newest(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  std::deque<LogLine> lines_;
};

namespace detail {
inline std::atomic<int> max_level{0};
}

/// Sets the process-wide maximum level (0 off .. 5 trace).
inline void set_max_level(int level) { detail::max_level.store(level, std::memory_order_relaxed); }
inline int max_level() { return detail::max_level.load(std::memory_order_relaxed); }
inline bool enabled(Level level) { return static_cast<int>(level) <= max_level(); }

/// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);
/// `message` with every control character (U+0000-U+001F, U+007F-U+009F)
/// escaped as "\n", "\t", "\r" or "\u{1b}", so that it stays on one line
/// and cannot steer the terminal; every other byte unchanged.
std::string escape_controls(std::string_view message);
/// "%H:%M:%S LEVEL message" with the level padded to five characters and the
/// message's control characters escaped.
std::string format_line(Level level, const std::tm& local_time, std::string_view message);

class Logger {
 public:
  /// The single instance, created on first use.
  static Logger& instance();

  bool enabled(Level level) const { return log::enabled(level); }
  /// Formats the record (outside every lock) and writes it to the sink or stderr.
  void log(Level level, std::string_view target, std::string_view message);
  void flush();

  /// Routes every later line into `sink` instead of stderr.
  void attach(std::shared_ptr<LogSink> sink);
  /// Routes lines back to stderr.
  void detach();

 private:
  Logger() = default;
  std::mutex slot_mutex_;
  std::shared_ptr<LogSink> sink_;
};

}  // namespace vesk::log

// Nothing is formatted when the level is filtered out.
#define VESK_LOG(level, target, ...)                                                     \
  do {                                                                                   \
    if (::vesk::log::enabled(level))                                                     \
      ::vesk::log::Logger::instance().log(level, target, ::fmt::format(__VA_ARGS__));    \
  } while (0)
#define LOG_ERROR(target, ...) VESK_LOG(::vesk::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VESK_LOG(::vesk::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VESK_LOG(::vesk::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VESK_LOG(::vesk::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VESK_LOG(::vesk::log::Level::Trace, target, __VA_ARGS__)
