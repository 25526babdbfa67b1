// Steady playback allocates nothing: every operator new in this program is
// counted, and 1,000 output ticks over both protocols with dimming must add none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <bundle_writer.hpp>
#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>

#include "engine/engine.hpp"
#include "engine/output.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

// These replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vesk {
namespace {

namespace dt = dmxshow::testing;
using namespace std::chrono_literals;

/// Moves forward by whatever it is asked to sleep; allocates nothing.
class StepClock final : public EngineClock {
 public:
  MonoTime t{std::chrono::seconds(100)};
  MonoTime now() override { return t; }
  void sleep_until(MonoTime due) override {
    if (due > t) t = due;
  }
  TimeOfDay time_of_day() override { return std::chrono::hours(12); }
};

/// Both kinds of frame source, since either can feed the engine.
class EngineAllocations : public ::testing::TestWithParam<bool> {};

TEST_P(EngineAllocations, SteadyPlaybackAllocatesNothing) {
  const bool streaming = GetParam();
  dt::TempDir tmp;
  auto desc = dt::BundleDescription::simple(4, 120);
  desc.loop_start = 20;  // the wrap decodes a keyframe from the index as well
  auto written = dt::write_bundle(tmp / "show.dmxshow", desc);
  auto bundle = dmxshow::Bundle::open(written.dir);
  ASSERT_TRUE(bundle.has_value());
  std::unique_ptr<dmxshow::FrameSource> source;
  if (streaming) {
    auto opened = dmxshow::StreamingFrameSource::open(*bundle);
    ASSERT_TRUE(opened.has_value());
    source = std::make_unique<dmxshow::StreamingFrameSource>(std::move(*opened));
  } else {
    auto loaded = dmxshow::MemoryFrameSource::from_bytes(dt::read_file_bytes(written.frames_path()), *bundle);
    ASSERT_TRUE(loaded.has_value());
    source = std::make_unique<dmxshow::MemoryFrameSource>(std::move(*loaded));
  }

  // Receivers on loopback that nobody reads: the sends still succeed.
  auto sink = open_output_socket(parse_ipv4("127.0.0.1"));
  ASSERT_TRUE(sink.has_value());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(sink->fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  SocketAddrV4 to{*parse_ipv4("127.0.0.1"), ntohs(bound.sin_port)};
  int big = 64 << 20;
  ::setsockopt(sink->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);

  OutputPlan plan;
  plan.surfaces.resize(2);
  for (std::size_t slot = 0; slot < 4; ++slot) {
    Destination d = slot % 2 == 0 ? Destination::artnet(to) : Destination::sacn(to, 100);
    plan.routes.push_back(Route{slot, slot % 2, d, static_cast<std::uint16_t>(slot + 1)});
  }
  PlaybackSettings settings;
  settings.master = 0.8f;
  settings.loops = std::nullopt;
  auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
  ASSERT_TRUE(socket.has_value());
  auto clock = std::make_shared<StepClock>();
  PreparedEngine prepared =
      prepare_engine(std::move(source), std::move(plan), settings, std::move(*socket), clock);
  Engine& e = *prepared.engine;
  ASSERT_FALSE(apply_command(e, EngineCommand::start()));
  // Warm up: the first seek and one pass over the loop size every buffer.
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(output_tick(e, true));

  // Routes that were failing and go through again end their records on the
  // measured ticks: that costs no allocation either.
  e.route_failures.failed(0, clock->t, ENODEV);
  e.route_failures.failed(3, clock->t + 1ms, ENETUNREACH);
  std::size_t before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(output_tick(e, true));
  EXPECT_FALSE(e.route_failures.any());
  for (int i = 0; i < 1000; ++i) {  // pacing and rate sampling too
    frame_step(e);
    rate_step(e);
  }
  std::size_t after = g_allocations.load();
  EXPECT_EQ(after - before, 0u);
  // The counter does see allocations made here.
  auto probe = std::make_unique<int>(1);
  EXPECT_GT(g_allocations.load(), after);
  EXPECT_EQ(prepared.status->send_errors.load(), 0u);
  EXPECT_GE(prepared.status->packets_sent.load(), 8000u);
}

INSTANTIATE_TEST_SUITE_P(FrameSources, EngineAllocations, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Streaming" : "Memory"; });

}  // namespace
}  // namespace vesk
