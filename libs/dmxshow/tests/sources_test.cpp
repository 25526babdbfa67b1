// Frame sources: seeking, the loop rule, failures, and both sources agreeing.
#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>
#include <dmxshow/frames.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <vector>

#include "bundle_writer.hpp"
#include "frame_sources.hpp"

// Counts heap allocations, to show that steady playback allocates nothing per frame.
// (g++ takes the malloc/free pair below for a mismatch; it is not one.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<long> g_allocations{0};
}
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dmxshow {
namespace {

using testing::BundleDescription;
using testing::Frame;
using testing::SourceKind;
using testing::TempDir;

Frame frame_of(std::span<const std::uint8_t> view) { return Frame(view.begin(), view.end()); }

class Sources : public ::testing::TestWithParam<SourceKind> {
 protected:
  /// Writes `desc` and opens a source of the test's kind on it.
  std::unique_ptr<FrameSource> open(const BundleDescription& desc) {
    written_ = testing::write_bundle(tmp_ / "show", desc);
    auto source = testing::open_frame_source(GetParam(), testing::bundle_of(written_));
    EXPECT_TRUE(source.has_value()) << source.error().message();
    return source ? std::move(*source) : nullptr;
  }

  TempDir tmp_;
  testing::WrittenBundle written_;
};

/// 3 universes, 47 frames, keyframes every 10 and at the loop start 15; loop 15..40.
BundleDescription looped_show() {
  BundleDescription desc = BundleDescription::simple(3, 47);
  desc.loop_start = 15;
  desc.loop_end = 40;
  return desc;
}

TEST_P(Sources, EveryFrameBySeekingInAnyOrder) {
  const BundleDescription desc = looped_show();
  auto source = open(desc);
  ASSERT_TRUE(source);
  std::vector<std::uint32_t> order;
  for (std::uint32_t f = 0; f < 47; ++f) order.push_back(f);           // forward by one
  for (std::uint32_t f = 47; f-- > 0;) order.push_back(f);             // backwards by one
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) order.push_back(rng() % 47);           // jumps, repeats
  for (std::uint32_t f : order) {
    auto view = source->seek(f);
    ASSERT_TRUE(view.has_value()) << f << ": " << view.error().message();
    ASSERT_EQ(frame_of(*view), desc.frames[f]) << "frame " << f;
    ASSERT_EQ(frame_of(source->current()), desc.frames[f]) << "frame " << f;
  }
}

TEST_P(Sources, NextFollowsTheLoopRule) {
  const BundleDescription desc = looped_show();
  auto source = open(desc);
  ASSERT_TRUE(source);
  // Fresh source: loop start first, then up to loop end - 1, then loop start again.
  std::uint32_t expected = 15;
  for (int i = 0; i < 80; ++i) {
    auto n = source->next();
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_EQ(*n, expected);
    ASSERT_EQ(frame_of(source->current()), desc.frames[expected]);
    expected = expected + 1 < 40 ? expected + 1 : 15;
  }
  // Before the loop start, next walks on; at or past the loop end it goes back to the start.
  ASSERT_TRUE(source->seek(3));
  EXPECT_EQ(source->next(), 4u);
  ASSERT_TRUE(source->seek(39));
  EXPECT_EQ(source->next(), 15u);
  ASSERT_TRUE(source->seek(44));
  EXPECT_EQ(source->next(), 15u);
  EXPECT_EQ(frame_of(source->current()), desc.frames[15]);
}

TEST_P(Sources, OneFrameLoopRepeatsWithoutReading) {
  BundleDescription desc = BundleDescription::simple(1, 6);
  desc.loop_start = 2;
  desc.loop_end = 3;
  auto source = open(desc);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->next(), 2u);
  std::filesystem::resize_file(written_.frames_path(), 0);  // any further read would fail
  for (int i = 0; i < 3; ++i) EXPECT_EQ(source->next(), 2u);
  EXPECT_EQ(frame_of(source->current()), desc.frames[2]);
}

TEST_P(Sources, SeekOutOfRangeChangesNothing) {
  const BundleDescription desc = looped_show();
  auto source = open(desc);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->seek(12));
  for (std::uint32_t bad : {47u, 48u, 0xFFFFFFFFu}) {
    auto view = source->seek(bad);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message(), "frame " + std::to_string(bad) + " is past the end of the show");
  }
  // The current frame is still there, and returning it reads nothing.
  std::filesystem::resize_file(written_.frames_path(), 0);
  auto view = source->seek(12);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(frame_of(*view), desc.frames[12]);
}

TEST_P(Sources, IndexStartingAfterFrameZero) {
  BundleDescription desc = BundleDescription::simple(2, 30);
  desc.loop_start = 10;
  desc.tamper.edit_index = [](std::vector<KeyframeEntry>& index) { index.erase(index.begin()); };
  auto source = open(desc);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->seek(12));
  for (std::uint32_t f = 0; f < 10; ++f) {
    auto view = source->seek(f);
    ASSERT_FALSE(view.has_value()) << f;
    EXPECT_EQ(view.error().message(), "frames.bin is truncated");
  }
  // Nothing changed: the next frame is still one record away.
  EXPECT_EQ(source->next(), 13u);
  EXPECT_EQ(frame_of(source->current()), desc.frames[13]);
  EXPECT_EQ(frame_of(*source->seek(10)), desc.frames[10]);
}

/// Sets the length prefix of frame f's record.
void set_length(std::vector<std::uint8_t>& bytes, std::uint64_t record_offset, std::uint32_t length) {
  for (std::size_t i = 0; i < 4; ++i) bytes[record_offset + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

TEST_P(Sources, LengthPastTheEndIsAShortRead) {
  BundleDescription desc = BundleDescription::simple(1, 12);
  desc.tamper.edit = [](std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& records) {
    set_length(bytes, records[3], 0xFFFFFFF0u);
  };
  auto source = open(desc);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->seek(2));
  auto step = source->seek(3);  // one record after the current
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message(), "frames.bin io error: failed to fill whole buffer");
  // The failed step leaves no current frame: frame 2 is decoded again from its keyframe.
  EXPECT_EQ(frame_of(*source->seek(2)), desc.frames[2]);
  EXPECT_EQ(source->next().error().message(), "frames.bin io error: failed to fill whole buffer");
  // A jump starts again from the keyframe and meets the same record.
  EXPECT_EQ(source->seek(5).error().message(), "frames.bin io error: failed to fill whole buffer");
  EXPECT_EQ(frame_of(*source->seek(10)), desc.frames[10]);
  EXPECT_EQ(frame_of(*source->seek(11)), desc.frames[11]);
}

TEST_P(Sources, IndexOffsetPastTheFileIsAShortRead) {
  BundleDescription desc = BundleDescription::simple(1, 30);
  desc.tamper.edit_index = [](std::vector<KeyframeEntry>& index) {
    index[1].offset = (std::uint64_t{1} << 63) + 5;  // frame 10, far past the end (and past off_t)
    index[2].offset = 1'000'000;                     // frame 20, past the end
  };
  auto source = open(desc);
  ASSERT_TRUE(source);
  for (std::uint32_t f : {12u, 10u, 25u}) {
    auto view = source->seek(f);
    ASSERT_FALSE(view.has_value()) << f;
    EXPECT_EQ(view.error().message(), "frames.bin io error: failed to fill whole buffer") << f;
  }
  EXPECT_EQ(frame_of(*source->seek(9)), desc.frames[9]);
}

TEST_P(Sources, FailedKeyframeDecodeClearsTheCurrentFrame) {
  BundleDescription desc = BundleDescription::simple(1, 20);
  desc.loop_start = 10;
  // Frame 12's record becomes kind 7; the length stays.
  desc.tamper.edit = [](std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& records) {
    bytes[records[12] + 4] = 7;
  };
  auto source = open(desc);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->seek(11));  // from the keyframe at 10
  auto jump = source->seek(13);
  ASSERT_FALSE(jump.has_value());
  EXPECT_EQ(jump.error().message(), "frames.bin has a malformed run");
  // No current frame now: next starts from the loop start's keyframe.
  EXPECT_EQ(source->next(), 10u);
  EXPECT_EQ(frame_of(source->current()), desc.frames[10]);
  EXPECT_EQ(source->next(), 11u);
  EXPECT_EQ(source->next().error().message(), "frames.bin has a malformed run");
  // The failed one-record step cleared the current frame too.
  EXPECT_EQ(frame_of(*source->seek(11)), desc.frames[11]);
}

TEST_P(Sources, FailedStepInOrderLeavesNoCurrentFrame) {
  BundleDescription desc = BundleDescription::simple(1, 12);
  // Frame 3's delta has one span (channels 0-15); claiming two makes the record fail
  // after the first span has already been written into the buffers.
  desc.tamper.edit = [](std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& records) {
    bytes[records[3] + 4 + 5] = 2;
  };
  auto source = open(desc);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->seek(2));
  EXPECT_EQ(source->seek(3).error().message(), "frames.bin is truncated");
  EXPECT_EQ(frame_of(source->current()), desc.frames[3]);  // what the failed record wrote
  // The buffers no longer hold frame 2, and the read position is past frame 3's record:
  // both frames must be decoded again from the keyframe, never taken as they stand.
  EXPECT_EQ(frame_of(*source->seek(2)), desc.frames[2]);
  EXPECT_EQ(source->seek(3).error().message(), "frames.bin is truncated");
  EXPECT_EQ(source->seek(3).error().message(), "frames.bin is truncated");
  // next, too, starts again: from the loop start, as on a fresh source.
  ASSERT_TRUE(source->seek(2));
  EXPECT_FALSE(source->next().has_value());
  EXPECT_EQ(source->next(), 0u);
  EXPECT_EQ(frame_of(source->current()), desc.frames[0]);
}

TEST_P(Sources, ZeroUniversesDecodeEverything) {
  BundleDescription desc = BundleDescription::simple(0, 25);
  desc.keyframe_every = 7;
  auto source = open(desc);
  ASSERT_TRUE(source);
  for (std::uint32_t f = 0; f < 25; ++f) {
    auto view = source->seek(f);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    EXPECT_TRUE(view->empty());
  }
  EXPECT_EQ(source->next(), 0u);
  EXPECT_TRUE(source->current().empty());
}

TEST_P(Sources, SteadyPlaybackAllocatesNothing) {
  BundleDescription desc = BundleDescription::simple(8, 120);
  desc.loop_start = 20;
  desc.loop_end = 110;
  auto source = open(desc);
  ASSERT_TRUE(source);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(source->next());  // one whole loop grows the record buffer
  const long before = g_allocations.load();
  bool all_ok = true;
  for (int i = 0; i < 300; ++i) all_ok = all_ok && source->next().has_value();
  const long after = g_allocations.load();
  EXPECT_GT(before, 0);  // the counter does count
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(after - before, 0);
}

TEST_P(Sources, RecordsLargerThanTheReadBuffer) {
  // 2200 noisy universes make keyframe records of about 2.2 MB, twice the reader buffer.
  BundleDescription desc = BundleDescription::simple(2200, 0);
  desc.keyframe_every = 2;
  std::mt19937 rng(9);
  for (int f = 0; f < 4; ++f) {
    desc.frames.push_back(testing::make_frame(2200, [&rng](std::uint16_t, std::uint16_t) {
      return static_cast<std::uint8_t>(rng());
    }));
  }
  auto source = open(desc);
  ASSERT_TRUE(source);
  for (std::uint32_t f : {0u, 1u, 2u, 3u, 1u, 0u}) {
    auto view = source->seek(f);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    ASSERT_EQ(frame_of(*view), desc.frames[f]) << f;
  }
}

TEST_P(Sources, MovedSourceKeepsPlaying) {
  const BundleDescription desc = looped_show();
  auto source = open(desc);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->seek(20));
  std::unique_ptr<FrameSource> moved = std::move(source);
  EXPECT_EQ(moved->next(), 21u);
  EXPECT_EQ(frame_of(moved->current()), desc.frames[21]);
}

INSTANTIATE_TEST_SUITE_P(BothSources, Sources, ::testing::Values(SourceKind::Memory, SourceKind::Streaming),
                         [](const auto& p) { return testing::source_kind_name(p.param); });

TEST(SourcesAgree, SameFramesNumbersAndErrorsOverAWholeShow) {
  // A larger show with noisy frames and a damaged record near the end; both sources must
  // return the same thing for the same sequence of calls.
  TempDir tmp;
  BundleDescription desc = BundleDescription::simple(5, 0);
  desc.keyframe_every = 16;
  desc.loop_start = 32;
  desc.loop_end = 190;
  std::mt19937 rng(11);
  testing::Frame frame = testing::filled_frame(5, 0);
  for (int f = 0; f < 200; ++f) {
    for (int k = 0; k < 40; ++k) frame[rng() % frame.size()] = static_cast<std::uint8_t>(rng());
    desc.frames.push_back(frame);
  }
  desc.tamper.edit = [](std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& records) {
    bytes[records[150] + 4 + 3] = 0xFF;  // a block slot or span count: malformed or truncated
  };
  auto written = testing::write_bundle(tmp / "show", desc);
  auto memory = testing::open_frame_source(SourceKind::Memory, testing::bundle_of(written));
  auto streaming = testing::open_frame_source(SourceKind::Streaming, testing::bundle_of(written));
  ASSERT_TRUE(memory && streaming);
  EXPECT_EQ((*memory)->info(), (*streaming)->info());

  std::mt19937 calls(3);
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    const bool do_seek = calls() % 8 == 0;
    const std::uint32_t target = calls() % 205;
    if (do_seek) {
      auto a = (*memory)->seek(target);
      auto b = (*streaming)->seek(target);
      ASSERT_EQ(a.has_value(), b.has_value()) << i;
      if (!a) {
        ASSERT_EQ(a.error().message(), b.error().message()) << i;
        ++failures;
      }
    } else {
      auto a = (*memory)->next();
      auto b = (*streaming)->next();
      ASSERT_EQ(a.has_value(), b.has_value()) << i;
      if (a) {
        ASSERT_EQ(*a, *b) << i;
      } else {
        ASSERT_EQ(a.error().message(), b.error().message()) << i;
        ++failures;
      }
    }
    ASSERT_EQ(frame_of((*memory)->current()), frame_of((*streaming)->current())) << i;
  }
  EXPECT_GT(failures, 0);  // the damaged record was met along the way
}

}  // namespace
}  // namespace dmxshow
