#pragma once
// Network namespaces of a test's own, where interfaces can be deleted and
// made again and nothing sent can leave the machine.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <bundle_writer.hpp>

#include "udp_receiver.hpp"

namespace vesk::testing {

/// Runs `body` on a thread of its own inside a network namespace made for it,
/// which ends with the thread; the test's other threads stay where they are.
/// Children started from `body` (the player, a tmux server) live in it too.
/// Returns why it could not when the namespace or its interfaces (`setup`, a
/// shell command) cannot be made; empty when `body` ran.
std::string in_private_network(const std::string& setup, const std::function<void()>& body);

/// Runs `body(0)` to `body(count - 1)` side by side, each in a network
/// namespace of its own made with `setup`. Returns why one could not run;
/// empty when all ran.
std::string in_private_networks(std::size_t count, const std::string& setup,
                                const std::function<void(std::size_t)>& body);

/// A veth pair for the player's output: its side "vp" holds 10.78.0.1/24, the
/// receivers' side "vr" 10.78.0.2/8 (so the automatic choice prefers vp) and
/// takes multicast sent from vp, an address of the same namespace.
namespace egress_pair {
inline constexpr const char* PLAYER_IP = "10.78.0.1";
inline constexpr const char* RECEIVER_IP = "10.78.0.2";
/// The commands that make the pair (and bring loopback up).
std::string setup();
/// The sACN multicast group of the show below.
inline constexpr const char* GROUP = "239.255.42.1";
/// A show of two surfaces, 400 frames at 20 fps: sACN multicast universe
/// 0x2A01 (the group above) and Art-Net universe 1 to the receivers' side.
dmxshow::testing::BundleDescription show();
/// Deletes the pair and makes it again with the same addresses, as a
/// re-plugged adapter or a rebuilt bridge comes back; the player's side named
/// `player_side` (an adapter may return under another name). False when a
/// command fails.
bool recreate(const std::string& player_side = "vp");
}  // namespace egress_pair

/// On the receivers' side of the pair: Art-Net to 10.78.0.2 and the show's
/// sACN multicast group joined on vr. Make them again after the pair was
/// recreated: a group membership goes with its interface.
class PairReceivers {
 public:
  PairReceivers();
  /// Waits until at least one packet of each kind has arrived since the
  /// receivers were made; false when `timeout` runs out first.
  bool wait_for_both(std::chrono::milliseconds timeout);

 private:
  UdpReceiver art_;
  UdpReceiver sacn_;
  bool got_art_ = false;
  bool got_sacn_ = false;
};

}  // namespace vesk::testing
