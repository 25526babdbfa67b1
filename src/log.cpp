/*
 * Implements the logger: each record is filtered by level, stamped with local wall-clock time and
 * escaped so it stays on one line. It is then appended to an attached LogSink ring or written to
 * stderr. The sink slot has its own mutex, separate from the ring's, and formatting happens before
 * either lock is taken.
 */
#include "log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>

namespace vesk::log {

void LogSink::push(LogLine line) {
  std::lock_guard lock(mutex_);
  // The ring never holds more than LOG_SINK_LINES: the push that would exceed it drops the oldest
  // line first.
  if (lines_.size() >= LOG_SINK_LINES) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<LogLine> LogSink::snapshot() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::vector<LogLine> LogSink::newest(std::size_t count) const {
  std::lock_guard lock(mutex_);
  // Asking for more lines than are held returns them all; a count of 0 returns none.
  const std::size_t keep = std::min(count, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(keep), lines_.end()};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(message[i]); };
  for (std::size_t i = 0; i < message.size(); ++i) {
    const unsigned char byte = byte_at(i);
    if (byte == 0xC2 && i + 1 < message.size() && byte_at(i + 1) >= 0x80 && byte_at(i + 1) <= 0x9F) {
      // U+0080-U+009F in UTF-8; the second byte is the code point.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte_at(++i));
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
    } else {
      out.push_back(message[i]);
    }
  }
  return out;
}

std::string format_line(Level level, const std::tm& local_time, std::string_view message) {
  // WARN is padded to five characters, so a line reads like "09:05:07 WARN  message", with two
  // spaces before the message.
  return fmt::format("{:02}:{:02}:{:02} {:<5} {}", local_time.tm_hour, local_time.tm_min,
                     local_time.tm_sec, level_name(level), escape_controls(message));
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

void Logger::log(Level level, std::string_view /*target*/, std::string_view message) {
  // The level is checked again because a caller may call log directly rather than through the
  // macro; the target is not used.
  if (!log::enabled(level)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = format_line(level, local, message);

  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(slot_mutex_);
    // The copied shared pointer keeps the sink alive even if detach runs at the same time, and the
    // push happens outside slot_mutex_.
    sink = sink_;
  }
  if (sink) {
    sink->push(LogLine{static_cast<int>(level), std::move(line)});
    return;
  }
  // Lines in the sink carry no newline; only the stderr form gets one.
  line.push_back('\n');
  // One stdio call holds the stream's lock, so lines of different threads never interleave.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void Logger::flush() { (void)std::fflush(stderr); }

void Logger::attach(std::shared_ptr<LogSink> sink) {
  std::shared_ptr<LogSink> old;
  {
    std::lock_guard lock(slot_mutex_);
    // The previous sink is released when old goes out of scope, after the lock is dropped, so no
    // sink is destroyed while slot_mutex_ is held.
    old = std::exchange(sink_, std::move(sink));
  }
}

void Logger::detach() {
  std::shared_ptr<LogSink> old;
  {
    std::lock_guard lock(slot_mutex_);
    old = std::move(sink_);
    sink_.reset();
  }
}

}  // namespace vesk::log
