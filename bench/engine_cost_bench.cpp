// CPU cost of one universe on the wire: a 512-universe show played tick by tick
// (decode, dim at master 0.8, fill the E1.31 packet, sendto 127.0.0.1) against
// a bare loop of 638-byte sendto calls to the same place. Both are measured as
// thread CPU time, side by side in one run; prints the ratio (goal <= 1.25).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <bundle_writer.hpp>
#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>

#include "engine/engine.hpp"
#include "engine/output.hpp"

namespace {

using namespace vesk;
namespace dt = dmxshow::testing;

// 512 universes and 9 rounds of 200 ticks, so each side sends 102,400 packets per round.
constexpr std::uint16_t UNIVERSES = 512;
constexpr int TICKS_PER_ROUND = 200;
constexpr int ROUNDS = 9;

// Thread CPU time leaves out time spent blocked or preempted, so only the work of this thread is
// compared.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Takes a copy so it can sort it. For an even count it returns the upper middle value; with 9
// rounds it returns index 4. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// A bound UDP port on 127.0.0.1 that nobody reads (the kernel drops what overflows).
struct Sink {
  UdpSocket socket;
  SocketAddrV4 addr;
};

// Reads back the port the socket is bound to with getsockname. The socket stays in the Sink,
// keeping the port open while both loops send to it.
Sink make_sink() {
  auto s = open_output_socket(parse_ipv4("127.0.0.1"));
  if (!s) std::abort();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s->fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return Sink{std::move(*s), SocketAddrV4{*parse_ipv4("127.0.0.1"), ntohs(a.sin_port)}};
}

}  // namespace

int main() {
  dt::TempDir tmp;
  auto desc = dt::BundleDescription::simple(UNIVERSES, 60);
  desc.keyframe_every = 30;
  auto written = dt::write_bundle(tmp / "big.dmxshow", desc);
  auto bundle = dmxshow::Bundle::open(written.dir);
  // Loads the whole frames file into memory, so disk reads stay out of the engine's timing.
  auto source = dmxshow::MemoryFrameSource::from_bytes(dt::read_file_bytes(written.frames_path()), *bundle);
  if (!bundle || !source) {
    std::fprintf(stderr, "cannot build the show\n");
    return 1;
  }
  Sink sink = make_sink();

  OutputPlan plan;
  plan.surfaces.resize(1);
  // Each of the 512 slots goes to the sink over sACN, as universe slot + 1.
  for (std::size_t slot = 0; slot < UNIVERSES; ++slot)
    plan.routes.push_back(Route{slot, 0, Destination::sacn(sink.addr, 100), static_cast<std::uint16_t>(slot + 1)});
  PlaybackSettings settings;
  settings.master = 0.8f;
  auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
  if (!socket) return 1;
  PreparedEngine prepared = prepare_engine(
      std::make_unique<dmxshow::MemoryFrameSource>(std::move(*source)), std::move(plan), settings,
      std::move(*socket));
  Engine& e = *prepared.engine;
  apply_command(e, EngineCommand::start());
  // The warm-up ticks run before any timing starts.
  for (int i = 0; i < 60; ++i) output_tick(e, true);  // warm up

  auto bare_socket = open_output_socket(parse_ipv4("127.0.0.1"));
  if (!bare_socket) return 1;
  sockaddr_in to = to_sockaddr(sink.addr);
  // The bare packet has the same size, E131_SIZE, as the engine's sACN packet, filled with a
  // constant byte.
  std::vector<std::uint8_t> packet(E131_SIZE, 0x55);

  std::vector<double> engine_ns, bare_ns;
  for (int round = 0; round < ROUNDS; ++round) {
    double t0 = thread_cpu_ns();
    for (int i = 0; i < TICKS_PER_ROUND; ++i) output_tick(e, true);
    double t1 = thread_cpu_ns();
    // The cost per universe is the round's CPU time divided by 200 × 512.
    engine_ns.push_back((t1 - t0) / (TICKS_PER_ROUND * double{UNIVERSES}));

    t0 = thread_cpu_ns();
    for (int i = 0; i < TICKS_PER_ROUND * UNIVERSES; ++i) {
      (void)sendto(bare_socket->fd(), packet.data(), packet.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    t1 = thread_cpu_ns();
    bare_ns.push_back((t1 - t0) / (TICKS_PER_ROUND * double{UNIVERSES}));
  }
  // The median of the 9 rounds keeps one disturbed round from moving either figure.
  double engine = median(engine_ns);
  double bare = median(bare_ns);
  std::printf("engine_cost: %u universes/frame, master 0.8, sACN to 127.0.0.1\n", unsigned{UNIVERSES});
  std::printf("  engine per universe: %.0f ns CPU (median of %d rounds of %d frames)\n", engine, ROUNDS,
              TICKS_PER_ROUND);
  std::printf("  bare sendto:         %.0f ns CPU\n", bare);
  std::printf("  ratio: %.3f (goal <= 1.25)\n", engine / bare);
  // The engine's send-error count is printed next to the figures, so failed sends are visible.
  std::printf("  send errors: %llu\n",
              static_cast<unsigned long long>(prepared.status->send_errors.load()));
  return 0;
}
