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
    failing_ = 0;
    earliest_ = NONE;
  }
  /// Every route clean again, without touching the size (a fresh socket).
  void clear() { reset(since_.size()); }

  /// Whether any route is failing; the one test a successful send pays.
  bool any() const { return failing_ != 0; }

  /// Route `route` failed at `now`; only its first failure starts its record.
  /// True when the earliest failure changed.
  bool failed(std::size_t route, MonoTime now) {
    if (route >= since_.size() || since_[route] != NONE) return false;
    since_[route] = now.time_since_epoch().count();
    if (failing_++ != 0) return false;
    earliest_ = since_[route];
    return true;
  }

  /// Route `route` sent; its record ends. True when the earliest failure changed.
  bool succeeded(std::size_t route) {
    if (route >= since_.size() || since_[route] == NONE) return false;
    const Rep was = since_[route];
    since_[route] = NONE;
    if (--failing_ == 0) {
      earliest_ = NONE;
      return true;
    }
    if (was != earliest_) return false;
    earliest_ = NONE;
    for (Rep s : since_)
      if (s != NONE && (earliest_ == NONE || s < earliest_)) earliest_ = s;
    return true;
  }

  /// The first failure of the routes that are failing now.
  std::optional<MonoTime> earliest() const {
    if (earliest_ == NONE) return std::nullopt;
    return MonoTime(MonoTime::duration(earliest_));
  }

 private:
  using Rep = MonoTime::rep;
  static constexpr Rep NONE = std::numeric_limits<Rep>::min();

  std::vector<Rep> since_;
  std::size_t failing_ = 0;
  Rep earliest_ = NONE;
};

}  // namespace vesk
