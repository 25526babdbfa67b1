// The watch of `play` and the terminal UI keeps the output going when its
// interface changes under a running show: once some route's sends have failed
// for 5 s, the bind address is settled again and the engine rebound there,
// on a fresh socket at the same address when the old one lost its interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/record.hpp"
#include "play.hpp"
#include <log_capture.hpp>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Kind = BindSource::Kind;
using vesk::testing::LogCapture;

LocalInterface iface(std::string name, std::string address) {
  return {std::move(name), *parse_ipv4(address), *parse_ipv4("255.255.255.0")};
}

/// The address of the Rebind waiting on the queue, if one does.
std::optional<std::string> rebound_to(CommandReceiver& rx) {
  EngineCommand got;
  if (rx.try_receive(got) != RecvStatus::Received) return std::nullopt;
  const auto* rebind = std::get_if<EngineCommand::Rebind>(&got.value);
  if (rebind == nullptr) return "not a Rebind";
  return rebind->address ? rebind->address->to_string() : "any";
}

/// A watch over one show surface aimed at 10.0.0.20, with the interface list
/// the test sets.
struct Fixture {
  explicit Fixture(BindSource source, std::string bound)
      : watch(std::move(source), {target()}, [this] { return interfaces; }) {
    status.set_bound_address(*parse_ipv4(bound));
  }
  static SurfacePlan target() {
    SurfacePlan s;
    s.targetIp = "10.0.0.20";
    return s;
  }
  bool step(std::chrono::milliseconds at) { return watch.step(status, queue.first, t0 + at).has_value(); }

  const MonoTime t0{std::chrono::seconds(500)};
  std::vector<LocalInterface> interfaces;
  EngineStatus status{1, 1.0f};
  std::pair<CommandSender, CommandReceiver> queue = make_queue<EngineCommand>();
  BindWatch watch;
};

TEST(BindWatch, RebindsAfterFiveSecondsOfFailureToTheAddressSettledAgain) {
  const std::vector<LocalInterface> moved = {iface("eth0", "10.0.0.9"), iface("wlan0", "192.168.4.2")};
  struct Case {
    const char* what;
    BindSource source;
    std::string bound;
    std::vector<LocalInterface> interfaces;
    std::optional<std::chrono::milliseconds> failing_since;  // from the start
    bool interface_lost;  // a route's latest error was "no such device"
    std::optional<std::string> rebind;
    std::string log;
    std::optional<std::string> kept = std::nullopt;  // an address given as such; else `bound`
  };
  const Case cases[] = {
      {"an interface name whose address moved", {Kind::Interface, "eth0"}, "10.0.0.5", moved, 0ms, false,
       "10.0.0.9", "INFO  sends from 10.0.0.5 keep failing; rebinding to 10.0.0.9"},
      {"failing for just under 5 s", {Kind::Interface, "eth0"}, "10.0.0.5", moved, 1ms, true, std::nullopt, ""},
      {"sends going through", {Kind::Interface, "eth0"}, "10.0.0.5", moved, std::nullopt, true, std::nullopt, ""},
      // The interface was deleted and made again: the old socket holds the old one.
      {"an interface name whose address stayed, its interface made again", {Kind::Interface, "eth0"},
       "10.0.0.9", moved, 0ms, true, "10.0.0.9", "INFO  sends from 10.0.0.9 keep failing; rebinding to 10.0.0.9"},
      // A target without a route: a fresh socket at the same address changes nothing.
      {"an interface name whose address stayed, a route missing", {Kind::Interface, "eth0"}, "10.0.0.9", moved,
       0ms, false, std::nullopt, ""},
      {"the interface is gone", {Kind::Interface, "eth0"}, "10.0.0.5", {moved[1]}, 0ms, true, std::nullopt, ""},
      // An adapter that returns under another name with the same address.
      {"the interface is gone, its address back on another", {Kind::Interface, "eth0"}, "10.0.0.5",
       {iface("eth1", "10.0.0.5"), moved[1]}, 0ms, true, "10.0.0.5",
       "INFO  sends from 10.0.0.5 keep failing; rebinding to 10.0.0.5"},
      {"the interface is gone, its address on another, a route missing", {Kind::Interface, "eth0"},
       "10.0.0.5", {iface("eth1", "10.0.0.5")}, 0ms, false, std::nullopt, ""},
      {"the automatic choice, from any interface", {Kind::Automatic, ""}, "0.0.0.0", moved, 0ms, false,
       "10.0.0.9", "INFO  sends from any interface keep failing; rebinding to 10.0.0.9"},
      {"the automatic choice, reaching nothing now", {Kind::Automatic, ""}, "10.0.0.5", {moved[1]}, 0ms, true,
       std::nullopt, ""},
      {"an address given as such stays that address", {}, "10.0.0.5", moved, 0ms, true, "10.0.0.5",
       "INFO  sends from 10.0.0.5 keep failing; rebinding to 10.0.0.5"},
      {"an address given as such, a route missing", {}, "10.0.0.5", moved, 0ms, false, std::nullopt, ""},
      // The operator picked another address that the engine has not taken up yet.
      {"an address given as such, not yet bound", {}, "10.0.0.5", moved, 0ms, true, std::nullopt, "",
       "192.168.4.2"},
      {"no address: the system's routing holds no interface", {}, "0.0.0.0", moved, 0ms, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    Fixture f(c.source, c.bound);
    f.watch.keep(parse_ipv4(c.kept.value_or(c.bound)));
    f.interfaces = c.interfaces;
    if (c.failing_since) f.status.set_unreachable_since(f.t0 + *c.failing_since);
    f.status.set_interface_lost(c.interface_lost);
    EXPECT_EQ(f.step(5000ms), c.rebind.has_value());
    EXPECT_EQ(rebound_to(f.queue.second), c.rebind);
    if (c.log.empty()) {
      EXPECT_TRUE(capture.lines().empty());
    } else {
      EXPECT_THAT(capture.lines(), ::testing::ElementsAre(c.log));
    }
  }
}

TEST(BindWatch, TriesAgainEveryFiveSecondsWhileSendsKeepFailing) {
  Fixture f({Kind::Interface, "eth0"}, "10.0.0.5");
  f.status.set_unreachable_since(f.t0);
  EXPECT_FALSE(f.step(5000ms));  // the interface has no address yet
  f.interfaces = {iface("eth0", "10.0.0.9")};
  EXPECT_FALSE(f.step(9999ms));  // too soon after the last try
  EXPECT_TRUE(f.step(10000ms));
  EXPECT_EQ(rebound_to(f.queue.second), "10.0.0.9");
  // That rebind did not take (the engine still reports the old address), so
  // the next try asks again.
  EXPECT_FALSE(f.step(14999ms));
  EXPECT_TRUE(f.step(15000ms));
  EXPECT_EQ(rebound_to(f.queue.second), "10.0.0.9");
  // Rebound: sends go through again, and nothing more happens.
  f.status.set_bound_address(*parse_ipv4("10.0.0.9"));
  f.status.set_unreachable_since(std::nullopt);
  EXPECT_FALSE(f.step(60000ms));
  EXPECT_EQ(rebound_to(f.queue.second), std::nullopt);
}

}  // namespace
}  // namespace vesk
