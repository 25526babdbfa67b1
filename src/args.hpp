#pragma once
// The plain records of the command line that loading and playback read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

/// Which bundle to open and how to override its surfaces.
struct ShowArgs {
  std::string show;  // the bundle path exactly as typed
  std::optional<std::string> bind;
  std::vector<std::string> targets;
  std::vector<std::string> protocols;
  std::vector<std::string> priorities;
  std::vector<std::string> mutes;
  std::vector<std::string> unmutes;
  bool save = false;
  bool no_verify = false;
  bool stream = false;

  bool operator==(const ShowArgs&) const = default;
};

/// How to play a show; ranges are checked later, by the playback settings.
struct PlaybackArgs {
  std::optional<std::uint64_t> loops;
  std::optional<std::uint32_t> start_frame;
  std::optional<double> start_time;
  double speed = 1.0;
  float master = 1.0f;
  std::optional<std::string> window;
  double status_interval = 300.0;

  bool operator==(const PlaybackArgs&) const = default;
};

}  // namespace vesk
