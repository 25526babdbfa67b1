#pragma once
// The headless `play` command.
#include <chrono>
#include <optional>

#include "app_error.hpp"
#include "args.hpp"
#include "engine/record.hpp"
#include "engine/status.hpp"
#include "load.hpp"

namespace vesk {

/// Sends on a route must have failed for want of the bound address or its
/// interface this long before the socket is made afresh, and again as long as
/// they keep failing.
inline constexpr std::chrono::seconds REBIND_AFTER{5};

/// Keeps the output going when its interface changes under a running show:
/// once some route's sends have failed for REBIND_AFTER, settles the bind
/// address again from a fresh interface list and rebinds the engine there
/// when it moved, or on a fresh socket at the same address when the old one
/// lost its interface (deleted and made again under the same name, or back
/// under another name with the same address). An address given as such is
/// kept (the terminal UI keeps the operator's pick that way); a socket bound
/// to no address is left alone.
class BindWatch {
 public:
  BindWatch(BindSource source, std::vector<SurfacePlan> surfaces, InterfaceLister list)
      : source_(std::move(source)), surfaces_(std::move(surfaces)), list_(std::move(list)) {}

  /// One look at the engine's status at `now`; the address of the Rebind it
  /// sent, if it sent one.
  std::optional<Ipv4> step(const EngineStatus& status, const CommandSender& commands, MonoTime now);

  /// The address an address-given bind keeps; none keeps nothing.
  void keep(std::optional<Ipv4> address) { kept_ = address; }
  /// From now on the bind is the address given to `keep`.
  void keep_only() { source_ = BindSource{}; }
  /// The surfaces the automatic choice aims at, after an edit.
  void aim(std::vector<SurfacePlan> surfaces) { surfaces_ = std::move(surfaces); }

 private:
  BindSource source_;
  std::vector<SurfacePlan> surfaces_;  // the plan's, for the automatic choice
  InterfaceLister list_;
  std::optional<Ipv4> kept_;
  std::optional<MonoTime> last_try_;
};

/// Loads the show, starts the engine and the shutdown signal thread, plays
/// until a signal or the loop limit, then shuts the engine down cleanly.
Status run_play(const ShowArgs& show_args, const PlaybackArgs& playback_args);

/// The status-line interval as a duration; absent (no status lines) for 0, a
/// negative value, NaN, or a value too large for the monotonic clock.
std::optional<std::chrono::nanoseconds> status_interval(double seconds);

/// The status line: "{state} frame {}/{} loop {} | {} pkt/s, {} packets, {}
/// dropped frames, {} send errors".
std::string status_line(const EngineStatus& status, std::uint32_t frame_count);

}  // namespace vesk
