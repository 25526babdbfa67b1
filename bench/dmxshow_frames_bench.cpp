// Frames file benchmarks: the checksum against a bare FNV-1a loop, verification from
// disk, record decoding, and sequential playback of a 100-universe show.
#include <benchmark/benchmark.h>

#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>
#include <dmxshow/frames.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bundle_writer.hpp"
#include "frame_sources.hpp"

namespace {

namespace dt = dmxshow::testing;

// Size of the random buffer that both synthetic checksum benchmarks hash: 64 MiB, so one pass
// takes long enough to report in milliseconds.
constexpr std::size_t CHECKSUM_BYTES = 64 * 1024 * 1024;

// Builds the buffer on the first call, as a function-local static, and returns the same bytes
// every time after that. Generation stays out of the timed loops, and the library and bare-loop
// benchmarks hash identical input.
const std::vector<std::uint8_t>& checksum_input() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(CHECKSUM_BYTES);
    // A fixed seed gives the same bytes on every run, so results can be compared between runs.
    std::mt19937_64 rng(1);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

void BM_ChecksumLibrary(benchmark::State& state) {
  const auto& bytes = checksum_input();
  // DoNotOptimize keeps each hash result observable, so the call cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(dmxshow::fnv1a64(bytes));
  // Reported throughput is iterations times 64 MiB. Google Benchmark turns it into the
  // bytes_per_second counter that RatioReporter reads.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ChecksumLibrary)->Unit(benchmark::kMillisecond);

/// The reference: the textbook loop over the same bytes.
void BM_ChecksumBareLoop(benchmark::State& state) {
  const auto& bytes = checksum_input();
  for (auto _ : state) {
    // The 64-bit FNV-1a offset basis. Each byte is XORed into the hash, which is then multiplied
    // by the 64-bit FNV prime.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint8_t b : bytes) {
      h ^= b;
      h *= 0x100000001b3ULL;
    }
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ChecksumBareLoop)->Unit(benchmark::kMillisecond);

/// A 100-universe show with noisy keyframes every 30 frames and ~5% of channels
/// changing per frame, written once into a temporary directory.
struct Show {
  dt::TempDir tmp;
  dt::WrittenBundle written;
  dmxshow::Bundle bundle;
};

// Writes the show once, on first use, and keeps it for the rest of the process. BM_VerifyFrames,
// BM_ChecksumLibraryOnShow and BM_SequentialNext all share it, so none of them pays for writing
// it.
const Show& show_100() {
  static const std::unique_ptr<Show> show = [] {
    auto s = std::make_unique<Show>();
    dt::BundleDescription desc = dt::BundleDescription::simple(100, 0);
    desc.keyframe_every = 30;
    std::mt19937 rng(5);
    // The starting frame has random values on every channel of all 100 universes.
    dt::Frame frame = dt::make_frame(100, [&rng](std::uint16_t, std::uint16_t) { return static_cast<std::uint8_t>(rng()); });
    for (int f = 0; f < 600; ++f) {
      // Each of the 600 frames gets 2560 random writes. Over 100 × 512 = 51,200 channels that is
      // 5%, or fewer distinct channels when a position repeats.
      for (int k = 0; k < 2560; ++k) frame[rng() % frame.size()] = static_cast<std::uint8_t>(rng());
      desc.frames.push_back(frame);
    }
    s->written = dt::write_bundle(s->tmp / "show", desc);
    s->bundle = dt::bundle_of(s->written);
    return s;
  }();
  return *show;
}

void BM_VerifyFrames(benchmark::State& state) {
  const Show& show = show_100();
  for (auto _ : state) {
    auto ok = show.bundle.verify_frames();
    // A failed verification stops the benchmark and shows the bundle's error message instead of a
    // timing.
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  // Throughput is measured against the size of the written frames file, so it can be set beside
  // BM_ChecksumLibraryOnShow over the same bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * show.written.frames.bytes.size()));
}
BENCHMARK(BM_VerifyFrames)->Unit(benchmark::kMillisecond);

void BM_ChecksumLibraryOnShow(benchmark::State& state) {
  const auto& bytes = show_100().written.frames.bytes;
  for (auto _ : state) benchmark::DoNotOptimize(dmxshow::fnv1a64(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ChecksumLibraryOnShow)->Unit(benchmark::kMillisecond);

/// One universe as a lighting desk tends to leave it: stretches of equal values.
dt::Frame typical_universe(std::uint32_t seed) {
  // Seeding with the universe number gives each universe its own pattern, and the same pattern on
  // every run.
  std::mt19937 rng(seed);
  dt::Frame frame(512);
  for (std::size_t c = 0; c < 512;) {
    // Runs hold 1 to 12 equal values. The c < 512 test cuts the last run short: a run of 12
    // starting at channel 508 writes only 4 values.
    const std::size_t run = 1 + rng() % 12;
    const auto value = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < run && c < 512; ++i) frame[c++] = value;
  }
  return frame;
}

void BM_DecodeKeyframe(benchmark::State& state) {
  const auto universes = static_cast<std::uint16_t>(state.range(0));
  dt::Frame frame;
  for (std::uint16_t u = 0; u < universes; ++u) {
    const dt::Frame one = typical_universe(u);
    frame.insert(frame.end(), one.begin(), one.end());
  }
  const auto payload = dt::keyframe_payload(frame, universes);
  // A destination buffer that holds every universe of the frame. The keyframe is decoded into it
  // again on each iteration.
  std::vector<std::uint8_t> buffers(frame.size());
  for (auto _ : state) {
    auto ok = dmxshow::decode_frame_record(payload, buffers);
    benchmark::DoNotOptimize(ok);
    // ClobberMemory makes the writes into buffers count as observable, so the decode cannot be
    // skipped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodeKeyframe)->Arg(1)->Arg(100);

/// A delta that changes 24 channels in a few spans of each of `universes` universes.
void BM_DecodeDelta(benchmark::State& state) {
  const auto universes = static_cast<std::uint16_t>(state.range(0));
  dt::Frame before, after;
  for (std::uint16_t u = 0; u < universes; ++u) {
    const dt::Frame one = typical_universe(u);
    before.insert(before.end(), one.begin(), one.end());
  }
  after = before;
  // Changes four spans in each universe: 10–13, 100–107, 300–303 and 400–407. XOR with 0x5A always
  // changes a byte, so exactly 24 channels differ per universe.
  for (std::uint16_t u = 0; u < universes; ++u) {
    for (std::size_t c : {10, 11, 12, 13, 100, 101, 102, 103, 104, 105, 106, 107, 300, 301, 302, 303, 400, 401,
                          402, 403, 404, 405, 406, 407}) {
      after[u * 512u + c] ^= 0x5A;
    }
  }
  const auto payload = dt::delta_payload(before, after, universes);
  // The buffers start as the before frame, which is the state the delta is taken against.
  std::vector<std::uint8_t> buffers(before);
  for (auto _ : state) {
    auto ok = dmxshow::decode_frame_record(payload, buffers);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodeDelta)->Arg(1)->Arg(100);

void BM_SequentialNext(benchmark::State& state) {
  // Argument 0 selects the in-memory source and 1 the streaming source. The label names the source
  // in the output.
  const auto kind = state.range(0) == 0 ? dt::SourceKind::Memory : dt::SourceKind::Streaming;
  state.SetLabel(dt::source_kind_name(kind));
  auto source = dt::open_frame_source(kind, show_100().bundle);
  if (!source) {
    state.SkipWithError(source.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto n = (*source)->next();
    // A failing next() marks the benchmark as errored but does not end the loop.
    if (!n) state.SkipWithError(n.error().message().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());  // frames
}
BENCHMARK(BM_SequentialNext)->Arg(0)->Arg(1);

/// Prints the library checksum's throughput as a share of the bare loop's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores bytes_per_second under each benchmark name, then prints the runs as usual. It keeps
  // single runs and the mean of repetitions, and skips the other aggregates.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Single runs, or the mean of repetitions.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // operator[] yields 0 for a name that never ran. So if either checksum benchmark is filtered
    // out, the > 0 test suppresses the ratio line.
    const double lib = rates_["BM_ChecksumLibrary"];
    const double bare = rates_["BM_ChecksumBareLoop"];
    if (lib > 0 && bare > 0) {
      std::printf("checksum ratio library/bare loop: %.3f (goal >= 0.95)\n", lib / bare);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter replaces the default console reporter, so the ratio line is printed after the
  // normal table.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
