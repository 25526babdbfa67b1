#pragma once
// Since when each route's sends have failed because the socket's interface,
// address or route is missing. Kept per route: a unicast route that works
// again must not hide a multicast route that still fails.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "engine/status.hpp"

namespace vesk {

class RouteFailures {
 public:
  /// The errors a fresh socket may cure: no route, the bound address gone,
  /// the multicast interface gone (a socket keeps the interface it resolved).
  static bool counts(int err) { return err == ENETUNREACH || err == EADDRNOTAVAIL || err == ENODEV; }

  /// A clean record for `routes` routes; allocates only when a plan is set.
  void reset(std::size_t routes) {
    since_.assign(routes, NONE);
    lost_.assign(routes, 0);
    failing_ = 0;
    lost_count_ = 0;
    earliest_ = NONE;
    stale_ = false;
    changed_ = true;
  }
  /// Every route clean again, without touching the size (a fresh socket).
  void clear() { reset(since_.size()); }

  /// Whether any route is failing; the one test a successful send pays.
  bool any() const { return failing_ != 0; }

  /// Route `route` failed at `now` with `err` (one that counts); only its
  /// first failure starts its record, its latest error says whether its
  /// interface is gone.
  void failed(std::size_t route, MonoTime now, int err) {
    if (route >= since_.size()) return;
    const std::uint8_t lost = err == ENODEV ? 1 : 0;
    if (lost_[route] != lost) {
      lost_[route] = lost;
      lost != 0 ? ++lost_count_ : --lost_count_;
      changed_ = true;
    }
    if (since_[route] != NONE) return;
    since_[route] = now.time_since_epoch().count();
    ++failing_;
    changed_ = true;
    if (!stale_ && (earliest_ == NONE || since_[route] < earliest_)) earliest_ = since_[route];
  }

  /// Route `route` sent; its record ends. The earliest failure is found again
  /// only when asked, so routes that all recover in one tick cost one pass.
  void succeeded(std::size_t route) {
    if (route >= since_.size() || since_[route] == NONE) return;
    if (lost_[route] != 0) {
      lost_[route] = 0;
      --lost_count_;
    }
    const Rep was = since_[route];
    since_[route] = NONE;
    changed_ = true;
    if (--failing_ == 0) {
      earliest_ = NONE;
      stale_ = false;
    } else if (was == earliest_) {
      stale_ = true;
    }
  }

  /// True once after the record changed: the status needs publishing.
  bool take_change() {
    const bool changed = changed_;
    changed_ = false;
    return changed;
  }

  /// The first failure of the routes that are failing now.
  std::optional<MonoTime> earliest() {
    if (stale_) {
      earliest_ = NONE;
      for (Rep s : since_)
        if (s != NONE && (earliest_ == NONE || s < earliest_)) earliest_ = s;
      stale_ = false;
    }
    if (earliest_ == NONE) return std::nullopt;
    return MonoTime(MonoTime::duration(earliest_));
  }

  /// Whether a failing route's latest error was "no such device": its socket
  /// holds an interface that has gone, perhaps made again under the same name.
  bool interface_lost() const { return lost_count_ != 0; }

 private:
  using Rep = MonoTime::rep;
  static constexpr Rep NONE = std::numeric_limits<Rep>::min();

  std::vector<Rep> since_;
  std::vector<std::uint8_t> lost_;
  std::size_t failing_ = 0;
  std::size_t lost_count_ = 0;
  Rep earliest_ = NONE;
  bool stale_ = false;    // earliest_ must be found again
  bool changed_ = false;  // not yet published
};

}  // namespace vesk
