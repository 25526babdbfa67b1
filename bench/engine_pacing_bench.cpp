// Pacing accuracy: the engine thread plays a 64-universe show at 40 fps and a
// receiver on 127.0.0.1 notes when each frame's first packet arrives (kernel
// receive timestamps); a bare
// clock_nanosleep(TIMER_ABSTIME) loop that sends one packet per period is
// measured the same way, side by side in one run. Prints the p99 absolute
// deviation from the ideal schedule of each and their ratio (goal <= 1.5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <bundle_writer.hpp>
#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>

#include "engine/engine.hpp"

namespace {

using namespace vesk;
using namespace std::chrono_literals;
namespace dt = dmxshow::testing;

constexpr std::uint16_t UNIVERSES = 64;
constexpr std::uint16_t FPS = 40;
constexpr int FRAMES = 240;  // 6 s per run
constexpr int ROUNDS = 5;    // engine and bare loop alternate

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

/// Receives on 127.0.0.1 and notes the arrival of every packet whose sequence
/// byte differs from the one before: the first packet of each frame.
class FrameTimer {
 public:
  FrameTimer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 32 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The kernel's arrival time, so the receiver's own wake-up delay does not count.
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = SocketAddrV4{*parse_ipv4("127.0.0.1"), ntohs(a.sin_port)};
    thread_ = std::thread([this] { loop(); });
  }
  ~FrameTimer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  SocketAddrV4 addr() const { return addr_; }
  std::vector<std::int64_t> take() {
    stop_ = true;
    thread_.join();
    stop_ = false;
    auto out = std::move(firsts_);
    firsts_.clear();
    thread_ = std::thread([this] { loop(); });
    return out;
  }

 private:
  void loop() {
    std::uint8_t buf[2048];
    alignas(cmsghdr) char control[256];
    int last = -1;
    while (!stop_) {
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, 0);
      if (n <= 0) continue;
      std::int64_t now = mono_ns();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          now = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
        }
      }
      int seq = n == 530 ? buf[12] : n == 638 ? buf[111] : buf[0];
      if (seq != last) firsts_.push_back(now);
      last = seq;
    }
  }
  int fd_ = -1;
  SocketAddrV4 addr_;
  std::atomic<bool> stop_{false};
  std::vector<std::int64_t> firsts_;
  std::thread thread_;
};

/// Quantile q of |t_k - (base + k x period)| in microseconds. The ideal
/// schedule's base is the median of t_k - k x period: anchoring it on the first
/// frame alone would count that one frame's delay against every other.
double deviation_us(const std::vector<std::int64_t>& firsts, std::int64_t period_ns, double q) {
  std::vector<double> offsets;
  for (std::size_t k = 0; k < firsts.size(); ++k)
    offsets.push_back(static_cast<double>(firsts[k]) - static_cast<double>(k) * static_cast<double>(period_ns));
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  double base = sorted[sorted.size() / 2];
  std::vector<double> dev;
  for (double o : offsets) dev.push_back(std::fabs(o - base) / 1000.0);
  std::sort(dev.begin(), dev.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(dev.size())));
  return dev[std::min(dev.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double p99_deviation_us(const char* who, const std::vector<std::int64_t>& firsts, std::int64_t period_ns) {
  std::fprintf(stderr, "  %-6s run: p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
               who, deviation_us(firsts, period_ns, 0.5), deviation_us(firsts, period_ns, 0.9),
               deviation_us(firsts, period_ns, 0.99), deviation_us(firsts, period_ns, 1.0));
  return deviation_us(firsts, period_ns, 0.99);
}

}  // namespace

int main() {
  const std::int64_t period_ns = 1'000'000'000 / FPS;
  dt::TempDir tmp;
  auto desc = dt::BundleDescription::simple(UNIVERSES, FRAMES + 40);
  desc.fps = FPS;
  auto written = dt::write_bundle(tmp / "pace.dmxshow", desc);
  auto bundle = dmxshow::Bundle::open(written.dir);
  if (!bundle) return 1;

  FrameTimer timer;
  std::vector<double> engine_p99, bare_p99;
  for (int round = 0; round < ROUNDS; ++round) {
    {
      auto source = dmxshow::MemoryFrameSource::from_bytes(dt::read_file_bytes(written.frames_path()), *bundle);
      if (!source) return 1;
      OutputPlan plan;
      plan.surfaces.resize(1);
      for (std::size_t slot = 0; slot < UNIVERSES; ++slot) {
        Destination d = slot % 2 ? Destination::sacn(timer.addr(), 100) : Destination::artnet(timer.addr());
        plan.routes.push_back(Route{slot, 0, d, static_cast<std::uint16_t>(slot + 1)});
      }
      auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
      if (!socket) return 1;
      EngineHandle handle = start_engine(std::make_unique<dmxshow::MemoryFrameSource>(std::move(*source)),
                                         std::move(plan), PlaybackSettings{}, std::move(*socket));
      handle.commands.send(EngineCommand::start());
      while (handle.status->frame.load() + 1 < FRAMES) std::this_thread::sleep_for(5ms);
      handle.commands.send(EngineCommand::stop());
      std::this_thread::sleep_for(100ms);
    }
    auto firsts = timer.take();
    firsts.resize(std::min<std::size_t>(firsts.size(), FRAMES - 1));  // leave out the blackout
    engine_p99.push_back(p99_deviation_us("engine", firsts, period_ns));

    // The bare loop, on a thread of its own like the engine: absolute sleeps to
    // the same schedule, the same number of packets per period.
    auto bare = open_output_socket(parse_ipv4("127.0.0.1"));
    if (!bare) return 1;
    std::thread bare_thread([&] {
      prctl(PR_SET_TIMERSLACK, 1UL);  // as the engine thread does
      sockaddr_in to = to_sockaddr(timer.addr());
      std::vector<std::uint8_t> packet(E131_SIZE, 0);
      MonoTime epoch = std::chrono::steady_clock::now();
      for (int k = 0; k < FRAMES - 1; ++k) {
        sleep_until_monotonic(epoch + std::chrono::nanoseconds(period_ns * k));
        packet[111] = static_cast<std::uint8_t>(k % 255 + 1);
        for (int u = 0; u < UNIVERSES; ++u) {
          sendto(bare->fd(), packet.data(), packet.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
    });
    bare_thread.join();
    std::this_thread::sleep_for(100ms);
    bare_p99.push_back(p99_deviation_us("bare", timer.take(), period_ns));
  }
  // The median run: a shared machine's occasional stall lands in one run, not in the figure.
  std::sort(engine_p99.begin(), engine_p99.end());
  std::sort(bare_p99.begin(), bare_p99.end());
  double engine = engine_p99[engine_p99.size() / 2];
  double bare = bare_p99[bare_p99.size() / 2];
  std::printf("engine_pacing: %u universes at %u fps, %d frames per run, median of %zu runs\n",
              unsigned{UNIVERSES}, unsigned{FPS}, FRAMES, engine_p99.size());
  std::printf("  engine p99 |deviation|: %.1f us\n", engine);
  std::printf("  bare clock_nanosleep p99 |deviation|: %.1f us\n", bare);
  std::printf("  ratio: %.2f (goal <= 1.5)\n", engine / bare);
  return 0;
}
