#include "log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace vesk::log {

void LogSink::push(LogLine line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= LOG_SINK_LINES) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<LogLine> LogSink::snapshot() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::vector<LogLine> LogSink::newest(std::size_t count) const {
  std::lock_guard lock(mutex_);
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

std::string format_line(Level level, const std::tm& local_time, std::string_view message) {
  return fmt::format("{:02}:{:02}:{:02} {:<5} {}", local_time.tm_hour, local_time.tm_min,
                     local_time.tm_sec, level_name(level), message);
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

void Logger::log(Level level, std::string_view /*target*/, std::string_view message) {
  if (!log::enabled(level)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = format_line(level, local, message);

  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(slot_mutex_);
    sink = sink_;
  }
  if (sink) {
    sink->push(LogLine{static_cast<int>(level), std::move(line)});
    return;
  }
  line.push_back('\n');
  // One stdio call holds the stream's lock, so lines of different threads never interleave.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void Logger::flush() { (void)std::fflush(stderr); }

void Logger::attach(std::shared_ptr<LogSink> sink) {
  std::shared_ptr<LogSink> old;
  {
    std::lock_guard lock(slot_mutex_);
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
