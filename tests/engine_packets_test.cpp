// Packet layouts against the wire tables, the dimming arithmetic, the CID and
// the command queue.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/packets.hpp"
#include "engine/queue.hpp"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each channel gets i * 7 + 3 truncated to 8 bits, so neighbouring bytes differ and a shifted or
// reordered payload fails the compare; channel 0 is 3, channel 1 is 10, and channel 37 wraps from
// 262 to 6.
std::array<std::uint8_t, DMX_CHANNELS> ramp() {
  std::array<std::uint8_t, DMX_CHANNELS> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

// Copies size bytes starting at offset; the caller keeps offset + size within the packet, since
// the iterators are not checked.
Bytes slice(const auto& packet, std::size_t offset, std::size_t size) {
  return Bytes(packet.begin() + static_cast<std::ptrdiff_t>(offset),
               packet.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Walks the 530-byte ArtDmx packet field by field: the ID, opcode 0x5000 low byte first, protocol
// version 14 high byte first, sequence, physical 0, universe, length 512 and the payload.
TEST(ArtDmxPacket, MatchesTheWireTable) {
  auto data = ramp();
  ArtDmxPacket p;
  p.fill(0xEE);  // every byte must be written
  fill_artdmx(p, 42, 0x0102, DmxData(data));
  EXPECT_EQ(slice(p, 0, 8), (Bytes{'A', 'r', 't', '-', 'N', 'e', 't', 0}));
  EXPECT_EQ(slice(p, 8, 2), (Bytes{0x00, 0x50}));
  EXPECT_EQ(slice(p, 10, 2), (Bytes{0x00, 0x0E}));
  EXPECT_EQ(p[12], 42);
  EXPECT_EQ(p[13], 0);
  EXPECT_EQ(p[14], 0x02);  // SubUni: low byte
  EXPECT_EQ(p[15], 0x01);  // Net: high byte
  // The length 512 goes high byte first, the opposite order to the opcode at offset 8.
  EXPECT_EQ(slice(p, 16, 2), (Bytes{0x02, 0x00}));
  EXPECT_EQ(slice(p, 18, 512), Bytes(data.begin(), data.end()));
  EXPECT_EQ(p.size(), 530u);
}

// Art-Net keeps universe 0 as it is, unlike sACN, where the case table below turns 0 into 1.
TEST(ArtDmxPacket, UniverseZeroStaysZero) {
  ArtDmxPacket p{};
  fill_artdmx(p, 1, 0, zero_universe());
  EXPECT_EQ(p[14], 0);
  EXPECT_EQ(p[15], 0);
}

TEST(E131Packet, MatchesTheWireTable) {
  auto data = ramp();
  Cid cid;
  for (std::size_t i = 0; i < cid.size(); ++i) cid[i] = static_cast<std::uint8_t>(0xA0 + i);
  E131Packet p;
  p.fill(0xEE);
  fill_e131(p, cid, 150, 77, false, 0x1234, DmxData(data));
  // Preamble size 16 and postamble size 0, both high byte first.
  EXPECT_EQ(slice(p, 0, 2), (Bytes{0x00, 0x10}));
  EXPECT_EQ(slice(p, 2, 2), (Bytes{0x00, 0x00}));
  EXPECT_EQ(slice(p, 4, 12), (Bytes{'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0}));
  // Root layer flags and length: the top nibble 0x7 is the flags, and the low 12 bits 0x26E = 622
  // count from offset 16 to the end.
  EXPECT_EQ(slice(p, 16, 2), (Bytes{0x72, 0x6E}));
  EXPECT_EQ(slice(p, 18, 4), (Bytes{0, 0, 0, 4}));
  EXPECT_EQ(slice(p, 22, 16), Bytes(cid.begin(), cid.end()));
  // Framing layer length 0x258 = 600, counted from offset 38.
  EXPECT_EQ(slice(p, 38, 2), (Bytes{0x72, 0x58}));
  EXPECT_EQ(slice(p, 40, 4), (Bytes{0, 0, 0, 2}));
  Bytes name(64, 0);
  std::string text = "Vesk Player";
  std::copy(text.begin(), text.end(), name.begin());
  // The source name is written into a fixed 64-byte field with zero padding after the text.
  EXPECT_EQ(slice(p, 44, 64), name);
  // Priority, then sync address 0, sequence 77 and options 0 for a packet that is not terminated.
  EXPECT_EQ(p[108], 150);
  EXPECT_EQ(slice(p, 109, 2), (Bytes{0, 0}));
  EXPECT_EQ(p[111], 77);
  EXPECT_EQ(p[112], 0x00);
  EXPECT_EQ(slice(p, 113, 2), (Bytes{0x12, 0x34}));
  // DMP layer length 0x20B = 523, counted from offset 115.
  EXPECT_EQ(slice(p, 115, 2), (Bytes{0x72, 0x0B}));
  EXPECT_EQ(p[117], 0x02);
  EXPECT_EQ(p[118], 0xA1);
  EXPECT_EQ(slice(p, 119, 2), (Bytes{0x00, 0x00}));
  // First property address 0 and address increment 1.
  EXPECT_EQ(slice(p, 121, 2), (Bytes{0x00, 0x01}));
  // Property count 0x201 = 513, which is the start code plus 512 channels.
  EXPECT_EQ(slice(p, 123, 2), (Bytes{0x02, 0x01}));
  EXPECT_EQ(p[125], 0x00);
  EXPECT_EQ(slice(p, 126, 512), Bytes(data.begin(), data.end()));
  EXPECT_EQ(p.size(), 638u);
  // The layer lengths agree with the packet's size.
  EXPECT_EQ(0x026E, 638 - 16);
  EXPECT_EQ(0x0258, 638 - 38);
  EXPECT_EQ(0x020B, 638 - 115);
}

// Priorities above 200 are clamped to 200 (255 and 201 both give 200), while 0 is kept. Universe 0
// becomes 1 and other values pass through. Setting terminated sets options bit 0x40.
TEST(E131Packet, PriorityUniverseAndTermination) {
  struct Case {
    std::uint8_t priority;
    std::uint16_t universe;
    bool terminated;
    std::uint8_t want_priority;
    std::uint16_t want_universe;
    std::uint8_t want_options;
  };
  const Case cases[] = {
      {255, 0, false, 200, 1, 0x00},     {201, 1, false, 200, 1, 0x00},
      {200, 256, true, 200, 256, 0x40},  {0, 65535, false, 0, 65535, 0x00},
      {100, 0x0102, true, 100, 0x0102, 0x40},
  };
  Cid cid{};
  for (const Case& c : cases) {
    E131Packet p{};
    fill_e131(p, cid, c.priority, 1, c.terminated, c.universe, zero_universe());
    EXPECT_EQ(p[108], c.want_priority) << int(c.priority);
    // The universe is read back high byte first from bytes 113 and 114.
    EXPECT_EQ((p[113] << 8) | p[114], c.want_universe) << c.universe;
    EXPECT_EQ(p[112], c.want_options);
  }
}

// After 255 the counter goes to 1 and skips 0; 1000 steps cover several full cycles, so every
// value is visited.
TEST(Sequence, RunsOneTo255AndNeverZero) {
  EXPECT_EQ(next_sequence(1), 2);
  EXPECT_EQ(next_sequence(254), 255);
  EXPECT_EQ(next_sequence(255), 1);
  std::uint8_t s = 1;
  for (int i = 0; i < 1000; ++i) {
    s = next_sequence(s);
    ASSERT_NE(s, 0);
  }
}

TEST(Master, LevelAndDimming) {
  struct Case {
    float master;
    std::uint32_t level;
  };
  // The master is scaled to 0..255, rounded to nearest and clamped at 0: 0.5 gives 127.5 and so
  // 128, 0.1 gives 25.5 and so 26, 0.999 gives 254.7 and so 255, and -0.2 gives 0.
  const Case levels[] = {{0.5f, 128}, {0.0f, 0}, {-0.2f, 0}, {0.8f, 204}, {0.999f, 255}, {0.1f, 26}};
  for (const Case& c : levels) EXPECT_EQ(master_level(c.master), c.level) << c.master;

  std::array<std::uint8_t, DMX_CHANNELS> src{}, dst{};
  src[0] = 255;
  src[1] = 1;
  src[2] = 0;
  src[3] = 128;
  // Each channel becomes (v * level + 127) / 255, which rounds rather than truncates, so a channel
  // at 1 stays 1 at half level: (1 * 128 + 127) / 255 = 1. A channel at 255 gives 32767 / 255 =
  // 128.
  dim_universe(src.data(), dst.data(), master_level(0.5f));
  EXPECT_EQ(dst[0], 128);
  EXPECT_EQ(dst[1], 1);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], (128 * 128 + 127) / 255);
  dim_universe(src.data(), dst.data(), 0);
  for (auto v : dst) ASSERT_EQ(v, 0);
  // Level 255 is the identity, so nothing is lost just below full.
  for (int v = 0; v < 256; ++v) src[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
  // With level 255 the result is (v * 255 + 127) / 255, which is exactly v because 127 < 255.
  dim_universe(src.data(), dst.data(), 255);
  EXPECT_EQ(src, dst);
}

// Byte 6 must carry version nibble 4 and byte 8 must carry variant bits 10; two draws must also
// differ.
TEST(Cid, IsARandomVersion4Uuid) {
  Cid a = random_cid();
  Cid b = random_cid();
  EXPECT_NE(a, b);
  for (const Cid& c : {a, b}) {
    EXPECT_EQ(c[6] >> 4, 4);
    EXPECT_EQ(c[8] >> 6, 2);
  }
}

TEST(CommandQueue, DeliversInOrderFromManySenders) {
  auto [tx, rx] = make_queue<int>();
  constexpr int PER_THREAD = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns its own copy of the sender, so the queue stays connected through tx after
    // the threads end.
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < PER_THREAD; ++i) ASSERT_TRUE(sender.send(t * PER_THREAD + i));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> last(4, -1);
  int got = 0;
  for (;;) {
    int value = -1;
    RecvStatus status = rx.try_receive(value);
    if (status != RecvStatus::Received) {
      // Empty rather than Disconnected, because tx is still in scope when the queue is drained.
      EXPECT_EQ(status, RecvStatus::Empty);  // tx is still alive
      break;
    }
    // Values are numbered t * 500 + i, so dividing by 500 recovers the sending thread, and its
    // values must rise.
    int t = value / PER_THREAD;
    EXPECT_GT(value, last[static_cast<std::size_t>(t)]);  // each sender's order kept
    last[static_cast<std::size_t>(t)] = value;
    ++got;
  }
  EXPECT_EQ(got, 4 * PER_THREAD);
}

// Disconnected is reported only after both queued strings are drained, even though every sender
// was destroyed before the first receive. After that, a 5 s timed receive must return at once
// instead of waiting.
TEST(CommandQueue, ReceiverSeesEverySenderGoneOnlyAfterTheQueueIsEmpty) {
  auto [tx, rx] = make_queue<std::string>();
  {
    Sender<std::string> second = tx;
    ASSERT_TRUE(second.send("a"));
  }
  ASSERT_TRUE(tx.send("b"));
  { auto gone = std::move(tx); }
  std::string value;
  ASSERT_EQ(rx.try_receive(value), RecvStatus::Received);
  EXPECT_EQ(value, "a");
  ASSERT_EQ(rx.receive_for(std::chrono::milliseconds(10), value), RecvStatus::Received);
  EXPECT_EQ(value, "b");
  EXPECT_EQ(rx.try_receive(value), RecvStatus::Disconnected);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_for(std::chrono::seconds(5), value), RecvStatus::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // at once
}

// Destroying the receiver releases the queued shared_ptr copy. A later send returns false and
// keeps no copy, so the use count stays at 1 both times.
TEST(CommandQueue, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = make_queue<std::shared_ptr<int>>();
  auto payload = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(payload));
  { auto gone = std::move(rx); }
  EXPECT_EQ(payload.use_count(), 1);  // what was queued is released with the receiver
  EXPECT_FALSE(tx.send(payload));
  EXPECT_EQ(payload.use_count(), 1);  // a refused value is released too
}

TEST(CommandQueue, TimedReceiveWaitsAndWakes) {
  auto [tx, rx] = make_queue<int>();
  int value = 0;
  auto t0 = std::chrono::steady_clock::now();
  // With nothing queued, the receive waits the full 50 ms and then returns TimedOut.
  EXPECT_EQ(rx.receive_for(std::chrono::milliseconds(50), value), RecvStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  std::thread later([sender = tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.send(7);
  });
  t0 = std::chrono::steady_clock::now();
  // The sender thread posts 7 after 20 ms, so the 10 s wait must end early with Received.
  RecvStatus status = rx.receive_for(std::chrono::seconds(10), value);
  later.join();
  ASSERT_EQ(status, RecvStatus::Received);
  EXPECT_EQ(value, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(EngineStatusTest, StateTextsAndGuardedValues) {
  EXPECT_EQ(state_text(EngineState::Stopped), "STOPPED");
  EXPECT_EQ(state_text(EngineState::Playing), "PLAYING");
  EXPECT_EQ(state_text(EngineState::Dark), "DARK (outside window)");
  EXPECT_EQ(state_text(EngineState::Finished), "FINISHED");

  // The first argument sets how many last-send slots exist (2 here) and the second sets the
  // starting master.
  EngineStatus status(2, 0.25f);
  EXPECT_EQ(status.state(), EngineState::Stopped);
  EXPECT_EQ(status.master(), 0.25f);
  EXPECT_FALSE(status.last_error().has_value());
  ASSERT_EQ(status.last_send().size(), 2u);
  MonoTime t{std::chrono::seconds(5)};
  status.mark_sent(1, t);
  // Index 9 is past the two slots, so the call changes nothing.
  status.mark_sent(9, t);  // outside the list: ignored
  EXPECT_EQ(status.last_send()[1], t);
  EXPECT_FALSE(status.last_send()[0].has_value());
  // Resizes the list to one slot and clears it, so the time marked earlier is gone.
  status.reset_last_send(1);
  ASSERT_EQ(status.last_send().size(), 1u);
  EXPECT_FALSE(status.last_send()[0].has_value());
  status.set_last_error("one");
  // Only the most recent error is kept.
  status.set_last_error("two");
  EXPECT_EQ(status.last_error(), "two");
}

}  // namespace
}  // namespace vesk
