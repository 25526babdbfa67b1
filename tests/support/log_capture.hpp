#pragma once
// Collects the program's log lines while it lives (every level let through).
#include <memory>
#include <string>
#include <vector>

#include "log.hpp"

namespace vesk::testing {

class LogCapture {
 public:
  LogCapture() {
    log::set_max_level(5);
    log::Logger::instance().attach(sink_);
  }
  ~LogCapture() { log::Logger::instance().detach(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The whole lines, time stamp included.
  std::vector<std::string> raw_lines() const {
    std::vector<std::string> out;
    for (const log::LogLine& line : sink_->snapshot()) out.push_back(line.text);
    return out;
  }
  /// The lines without their "HH:MM:SS " time stamp.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const log::LogLine& line : sink_->snapshot()) out.push_back(line.text.substr(9));
    return out;
  }

 private:
  std::shared_ptr<log::LogSink> sink_ = std::make_shared<log::LogSink>();
};

}  // namespace vesk::testing
