/*
 * Tests build_output_plan, which turns the show's live surfaces and its universe table into a
 * display plan for each surface plus routes for the slots that can send, and also tests
 * sacn_multicast_group. The helpers make Art-Net or sACN surfaces with fixed names and universes.
 * The cases check the destination text and problem of each plan, that the other fields are copied
 * unchanged, and the route list that comes out in table order.
 */
#include "plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk {
namespace {

using dmxshow::LiveSurface;
using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;
using dmxshow::UniverseSlot;

// Each surface is named "Name <id>" and carries universes {1, 2}; the fields not set here keep the
// struct's defaults.
LiveSurface artnet(std::string id, std::string target) {
  LiveSurface s;
  s.id = id;
  s.name = "Name " + id;
  s.targetIp = std::move(target);
  s.protocol = Protocol::ArtNet;
  s.universes = {1, 2};
  return s;
}

// Builds on artnet, then switches to sACN and sets the addressing mode and priority.
LiveSurface sacn(std::string id, SacnAddressingMode mode, std::string target, std::uint8_t prio) {
  LiveSurface s = artnet(std::move(id), std::move(target));
  s.protocol = Protocol::Sacn;
  s.sacnAddressingMode = mode;
  s.sacnPriority = prio;
  return s;
}

// muted only clears enabled, so the rest of the surface is kept and can show that muting is
// checked first.
LiveSurface muted(LiveSurface s) {
  s.enabled = false;
  return s;
}

Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4{{a, b, c, d}};
}

// How each surface is planned: the display text and the problem.
TEST(OutputPlan, SurfacePlanTextsAndProblems) {
  struct Case {
    const char* what;
    LiveSurface surface;
    std::string destination;
    std::optional<std::string> problem;
  };
  const auto U = SacnAddressingMode::Unicast;
  const auto M = SacnAddressingMode::Multicast;
  // The cases expect these rules. Art-Net appends port 6454 and sACN unicast appends 5568. sACN
  // multicast ignores the target entirely. A muted surface shows an em dash and the problem
  // "muted" before its target is looked at. The target is trimmed of ASCII and Unicode white space
  // and must be four plain decimal octets, with no leading zeros, port or host name. A rejected
  // target is shown trimmed, without a port.
  const Case cases[] = {
      {"art-net", artnet("a", "192.168.1.20"), "192.168.1.20:6454", std::nullopt},
      {"sacn unicast", sacn("a", U, "10.0.0.7", 100), "10.0.0.7:5568", std::nullopt},
      {"sacn multicast ignores target", sacn("a", M, "junk", 100), "239.255.u.u multicast",
       std::nullopt},
      {"sacn multicast empty target", sacn("a", M, "", 100), "239.255.u.u multicast", std::nullopt},
      {"muted with bad target", muted(artnet("a", "nope")), "\u2014", "muted"},
      {"muted with empty target", muted(sacn("a", U, "", 9)), "\u2014", "muted"},
      {"muted multicast", muted(sacn("a", M, "", 9)), "\u2014", "muted"},
      {"spaces around", artnet("a", " 10.0.0.5 "), "10.0.0.5:6454", std::nullopt},
      {"tab after", artnet("a", "10.0.0.5\t"), "10.0.0.5:6454", std::nullopt},
      {"unicode space", artnet("a", "\u00A010.0.0.5\u3000"), "10.0.0.5:6454", std::nullopt},
      {"empty", artnet("a", ""), "", "no target IP"},
      {"white space only", sacn("a", U, " \t\u2003 ", 1), "", "no target IP"},
      {"leading zero", artnet("a", " 10.0.0.05 "), "10.0.0.05", "invalid IP '10.0.0.05'"},
      {"three parts", artnet("a", "10.0.0"), "10.0.0", "invalid IP '10.0.0'"},
      {"with port", artnet("a", "10.0.0.5:6454"), "10.0.0.5:6454", "invalid IP '10.0.0.5:6454'"},
      {"octet too big", sacn("a", U, "256.1.1.1", 1), "256.1.1.1", "invalid IP '256.1.1.1'"},
      {"host name", artnet("a", "stage.local"), "stage.local", "invalid IP 'stage.local'"},
      {"value with equals", artnet("a", "1=2"), "1=2", "invalid IP '1=2'"},
  };
  for (const Case& c : cases) {
    // With an empty universe table, every case must yield exactly one plan and no routes.
    const OutputPlan plan = build_output_plan({}, {c.surface});
    ASSERT_EQ(plan.surfaces.size(), 1u);
    const SurfacePlan& p = plan.surfaces[0];
    EXPECT_EQ(p.destination, c.destination) << c.what;
    EXPECT_EQ(p.problem, c.problem) << c.what;
    // Everything else is copied unchanged, the target untrimmed.
    EXPECT_EQ(p.id, c.surface.id) << c.what;
    EXPECT_EQ(p.name, c.surface.name) << c.what;
    EXPECT_EQ(p.targetIp, c.surface.targetIp) << c.what;
    EXPECT_EQ(p.universes, c.surface.universes) << c.what;
    EXPECT_EQ(p.protocol, c.surface.protocol) << c.what;
    EXPECT_EQ(p.sacnAddressingMode, c.surface.sacnAddressingMode) << c.what;
    EXPECT_EQ(p.enabled, c.surface.enabled) << c.what;
    EXPECT_EQ(p.sacnPriority, c.surface.sacnPriority) << c.what;
    EXPECT_TRUE(plan.routes.empty());
  }
}

TEST(OutputPlan, RoutesFollowTheUniverseTableThroughUsableSurfaces) {
  const std::vector<LiveSurface> surfaces = {
      artnet("left", "10.0.0.5"),
      sacn("right", SacnAddressingMode::Unicast, " 10.0.0.7 ", 150),
      muted(artnet("off", "10.0.0.9")),
      artnet("bad", "10.0.0"),
  };
  // Slots 2 (muted), 4 (invalid target), 5 (unknown id) and 6 ("LEFT", because ids match
  // case-sensitively) get no route. The rest keep table order, each carrying its slot, the
  // surface's index, the destination and the table's universe.
  const std::vector<UniverseSlot> table = {
      {0, "right", 7}, {1, "left", 1},  {2, "off", 3},  {3, "right", 8},
      {4, "bad", 4},   {5, "ghost", 5}, {6, "LEFT", 6}, {7, "left", 2},
  };
  const OutputPlan plan = build_output_plan(table, surfaces);
  const std::vector<Route> want = {
      {0, 1, Destination::sacn({ip(10, 0, 0, 7), 5568}, 150), 7},
      {1, 0, Destination::artnet({ip(10, 0, 0, 5), 6454}), 1},
      {3, 1, Destination::sacn({ip(10, 0, 0, 7), 5568}, 150), 8},
      {7, 0, Destination::artnet({ip(10, 0, 0, 5), 6454}), 2},
  };
  EXPECT_EQ(plan.routes, want);
  EXPECT_EQ(plan.surfaces.size(), 4u);
}

TEST(OutputPlan, MulticastGroupPerUniverse) {
  // The group is 239.255 followed by the universe's high and low bytes; for example 513 = 2*256+1
  // gives 239.255.2.1. Universe 0 shares universe 1's group.
  const std::vector<std::pair<std::uint16_t, Ipv4>> groups = {
      {0, ip(239, 255, 0, 1)},   {1, ip(239, 255, 0, 1)},   {255, ip(239, 255, 0, 255)},
      {256, ip(239, 255, 1, 0)}, {513, ip(239, 255, 2, 1)}, {65535, ip(239, 255, 255, 255)},
  };
  std::vector<UniverseSlot> table;
  for (std::size_t i = 0; i < groups.size(); ++i)
    table.push_back({static_cast<std::uint16_t>(i), "m", groups[i].first});
  const OutputPlan plan =
      build_output_plan(table, {sacn("m", SacnAddressingMode::Multicast, "", 42)});
  ASSERT_EQ(plan.routes.size(), groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Route& r = plan.routes[i];
    EXPECT_EQ(r.destination, Destination::sacn({groups[i].second, 5568}, 42)) << groups[i].first;
    EXPECT_EQ(r.universe, groups[i].first);  // universe 0 stays 0 on the wire
    EXPECT_EQ(r.slot, i);
    EXPECT_EQ(sacn_multicast_group(groups[i].first), groups[i].second);
  }
}

TEST(OutputPlan, UnicastToUnspecifiedAddressGoesToTheGroups) {
  const OutputPlan plan =
      build_output_plan({{0, "u", 300}}, {sacn("u", SacnAddressingMode::Unicast, "0.0.0.0", 200)});
  EXPECT_EQ(plan.surfaces[0].destination, "0.0.0.0:5568");
  ASSERT_EQ(plan.routes.size(), 1u);
  EXPECT_EQ(plan.routes[0].destination, Destination::sacn({ip(239, 255, 1, 44), 5568}, 200));

  // Art-Net keeps any address as it is.
  const OutputPlan art = build_output_plan({{0, "a", 1}}, {artnet("a", "0.0.0.0")});
  ASSERT_EQ(art.routes.size(), 1u);
  EXPECT_EQ(art.routes[0].destination, Destination::artnet({ip(0, 0, 0, 0), 6454}));
}

TEST(OutputPlan, DuplicateIdsRouteThroughTheFirstSurface) {
  LiveSurface second = artnet("dup", "10.0.0.2");
  second.name = "Second";
  const OutputPlan plan =
      build_output_plan({{0, "dup", 1}, {1, "dup", 2}}, {artnet("dup", "10.0.0.1"), second});
  ASSERT_EQ(plan.surfaces.size(), 2u);
  EXPECT_EQ(plan.surfaces[1].destination, "10.0.0.2:6454");
  ASSERT_EQ(plan.routes.size(), 2u);
  for (const Route& r : plan.routes) {
    EXPECT_EQ(r.surface, 0u);
    EXPECT_EQ(r.destination.addr().ip, ip(10, 0, 0, 1));
  }

  // A muted first surface hides the second one's slots too.
  const OutputPlan hidden =
      build_output_plan({{0, "dup", 1}}, {muted(artnet("dup", "10.0.0.1")), second});
  EXPECT_TRUE(hidden.routes.empty());

  // Repeated ids among others, the empty id among them: each slot takes the first.
  const OutputPlan mixed = build_output_plan(
      {{0, "b", 1}, {1, "", 2}, {2, "a", 3}, {3, "c", 4}},
      {artnet("b", "10.0.0.1"), artnet("", "10.0.0.2"), artnet("a", "10.0.0.3"),
       artnet("", "10.0.0.4"), artnet("b", "10.0.0.5"), artnet("a", "10.0.0.6")});
  std::vector<std::size_t> routed;
  for (const Route& r : mixed.routes) routed.push_back(r.surface);
  EXPECT_EQ(routed, (std::vector<std::size_t>{0, 1, 2}));
}

// Scanning the surfaces for each slot costs slots x surfaces comparisons: for a full
// universe table naming the last of 30,000 surfaces, tens of seconds under the
// sanitizers. One lookup per slot takes milliseconds, far inside the generous bound.
TEST(OutputPlan, FullTableOfALargeShowPlansQuickly) {
  std::vector<LiveSurface> surfaces;
  for (int i = 0; i < 30000; ++i) surfaces.push_back(artnet("surface-" + std::to_string(i), "10.0.0.1"));
  std::vector<UniverseSlot> table;
  // Every one of the 65,535 slots names the last surface, the worst case for a linear search.
  for (std::uint16_t p = 0; p < 65535; ++p) table.push_back({p, surfaces.back().id, p});
  const auto started = std::chrono::steady_clock::now();
  const OutputPlan plan = build_output_plan(table, surfaces);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(plan.routes.size(), table.size());
  // The last surface's index is 29,999, which shows the lookup found the final entry rather than
  // an earlier one.
  EXPECT_EQ(plan.routes.back().surface, surfaces.size() - 1);
  EXPECT_LT(took.count(), 5.0);
}

TEST(OutputPlan, EmptyInputs) {
  // Slots naming no existing surface give no routes, and there are no plans because there are no
  // surfaces.
  const OutputPlan none = build_output_plan({{0, "a", 1}, {1, "b", 2}}, {});
  EXPECT_TRUE(none.surfaces.empty());
  EXPECT_TRUE(none.routes.empty());

  // Without a table, each surface still gets a plan, but nothing is routed.
  const OutputPlan no_table =
      build_output_plan({}, {artnet("a", "10.0.0.1"), artnet("b", "10.0.0.2")});
  EXPECT_EQ(no_table.surfaces.size(), 2u);
  EXPECT_TRUE(no_table.routes.empty());
}

}  // namespace
}  // namespace vesk
