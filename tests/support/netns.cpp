/*
 * Gives tests network namespaces of their own. Each namespace is made by unsharing on a fresh
 * thread, so only that thread moves and the namespace ends when the thread does.
 * in_private_network runs a shell setup command there and then the body, and returns a reason to
 * skip when either step fails; in_private_networks does the same for several bodies side by side.
 * The egress_pair helpers build the veth pair and the show that player tests send over it, and
 * PairReceivers listens on the pair's receiver side.
 */
#include "netns.hpp"

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vesk::testing {

// skip is written only by the worker thread and read after join, so it needs no lock. The body
// runs only when both unshare and setup succeed.
std::string in_private_network(const std::string& setup, const std::function<void()>& body) {
  std::string skip;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot create a network namespace here";
      return;
    }
    // The braces let one redirect silence every command in the && chain, and any non-zero status
    // counts as failure.
    if (std::system(("{ " + setup + "; } >/dev/null 2>&1").c_str()) != 0) {
      skip = "cannot set up veth interfaces here";
      return;
    }
    body();
  });
  thread.join();
  return skip;
}

// Each index gets its own thread, which in turn starts the namespace thread. why is sized
// beforehand so the threads write separate slots without locking. After all threads have joined,
// the first non-empty reason in index order is returned.
std::string in_private_networks(std::size_t count, const std::string& setup,
                                const std::function<void(std::size_t)>& body) {
  std::vector<std::string> why(count);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < count; ++i)
    runs.emplace_back([&, i] { why[i] = in_private_network(setup, [&] { body(i); }); });
  for (std::thread& run : runs) run.join();
  for (const std::string& w : why)
    if (!w.empty()) return w;
  return {};
}

namespace egress_pair {
namespace {

/// The pair with the player's side named `player_side`. Multicast from it
/// arrives on vr with a source address of this namespace, which vr drops
/// unless told to accept it.
std::string make_pair(const std::string& player_side) {
  const std::string& p = player_side;
  return "ip link add " + p + " type veth peer name vr && ip addr add 10.78.0.1/24 dev " + p +
         " && ip addr add 10.78.0.2/8 dev vr && echo 1 > /proc/sys/net/ipv4/conf/vr/accept_local &&"
         " echo 0 > /proc/sys/net/ipv4/conf/vr/rp_filter && echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter &&"
         " ip link set " + p + " up && ip link set vr up";
}

}  // namespace

// A new namespace starts with loopback down, so it is brought up before the pair is made.
std::string setup() { return "ip link set lo up && " + make_pair("vp"); }

dmxshow::testing::BundleDescription show() {
  dmxshow::SurfaceBinding mc;
  mc.id = "mc";
  mc.name = "Multicast";
  mc.protocol = dmxshow::Protocol::Sacn;
  mc.sacnAddressingMode = dmxshow::SacnAddressingMode::Multicast;
  mc.targetIp = "";
  mc.universes = {0x2A01};
  dmxshow::SurfaceBinding art;
  art.id = "art";
  art.name = "Art";
  art.protocol = dmxshow::Protocol::ArtNet;
  art.targetIp = RECEIVER_IP;
  art.universes = {1};
  dmxshow::testing::BundleDescription desc;
  desc.surfaces = {mc, art};
  desc.universes = {{0, "mc", 0x2A01}, {1, "art", 1}};
  for (std::uint32_t f = 0; f < 400; ++f) desc.frames.push_back(dmxshow::testing::pattern_frame(f, 2));
  desc.fps = 20;
  return desc;
}

bool recreate(const std::string& player_side) {
  // Deleting either end of a veth pair removes both, so deleting vp also frees the name vr for
  // make_pair.
  return std::system(("{ ip link del vp && " + make_pair(player_side) + "; } >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace egress_pair

// The sACN receiver binds the group address and joins the group on vr's address, so only multicast
// arriving on vr counts.
PairReceivers::PairReceivers() : art_(egress_pair::RECEIVER_IP, 6454), sacn_(egress_pair::GROUP, 5568) {
  sacn_.join(egress_pair::GROUP, egress_pair::RECEIVER_IP);
}

// The got flags persist across calls, so a packet seen in an earlier call still counts. Each pass
// drains both sockets without blocking, then sleeps 20 ms until the deadline.
bool PairReceivers::wait_for_both(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    got_art_ = got_art_ || !art_.drain().empty();
    got_sacn_ = got_sacn_ || !sacn_.drain().empty();
    if (got_art_ && got_sacn_) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vesk::testing
