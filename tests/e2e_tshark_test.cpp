// An independent decoder reads what `play` puts on the wire: tshark captures a
// run on the loopback interface, and its Art-Net and E1.31 dissectors must find
// no malformed packet and decode the universes, sequence numbers, priority,
// options and channel values that the show holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <bundle_writer.hpp>
#include <process.hpp>

namespace {

using namespace std::chrono_literals;
namespace dt = dmxshow::testing;
using vesk::testing::ChildProcess;
using vesk::testing::run_process;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* TSHARK = "/usr/bin/tshark";
// Both sinks and the capture filter use this address, so only this run's traffic is captured.
const std::string IP = "127.0.5.20";

/// Keeps a port open so the packets are delivered rather than answered with ICMP.
class Sink {
 public:
  // Binds a UDP socket to ip:port for the object's lifetime; nothing is ever read from it.
  Sink(const std::string& ip, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Closing here frees the port when the test ends.
  ~Sink() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// getline gives the pieces between separators, and a trailing separator adds no empty item:
// "a\tb\t" gives {"a","b"}, "a\t\tb" gives {"a","","b"}, and empty text gives none.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// Reads two hex digits per byte and drops an odd last digit: "001f" gives {0x00, 0x1F}, and ""
// gives no bytes.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

/// The E1.31 dissector's channel table ("001-020: 00 1F ... | ...") back to bytes.
Bytes from_dmx_table(const std::string& table) {
  // Rows are split on commas, and each row's cells after the colon are split on whitespace, with
  // "|" dropped: "001-020: 00 1F | 2A" gives {0x00, 0x1F, 0x2A}.
  Bytes out;
  for (const std::string& row : split(table, ',')) {
    auto colon = row.find(':');
    if (colon == std::string::npos) continue;  // the heading row
    std::istringstream cells(row.substr(colon + 1));
    std::string cell;
    while (cells >> cell) {
      if (cell != "|") out.push_back(static_cast<std::uint8_t>(std::stoi(cell, nullptr, 16)));
    }
  }
  return out;
}

// A frame holds its universes back to back, 512 bytes each, so slot 2 starts at byte 1024; the
// frame must hold at least (slot+1)*512 bytes.
Bytes universe_of(const dt::Frame& frame, std::size_t slot) {
  auto first = frame.begin() + static_cast<std::ptrdiff_t>(slot * 512);
  return Bytes(first, first + 512);
}

// Both tshark reads use these options so that the sACN channel table lists every channel in hex,
// zeros included, and from_dmx_table gets 512 values per packet.
const std::vector<std::string> DISSECT = {
    "--enable-heuristic", "acn", "-o", "acn.dmx_enable:TRUE", "-o", "acn.dmx_display_zeros:TRUE",
    "-o", "acn.dmx_display_leading_zeros:TRUE", "-o", "acn.dmx_display_view:Hex"};

TEST(TsharkE2E, DissectorsDecodeWhatTheShowHolds) {
  // Capturing and tshark are preconditions, so their absence skips the test rather than failing
  // it.
  if (::geteuid() != 0) GTEST_SKIP() << "capturing needs root";
  if (::access(TSHARK, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";

  dt::TempDir tmp;
  dt::BundleDescription desc;
  desc.fps = 5;  // slow enough that no stall of a busy machine makes the engine skip
  dmxshow::SurfaceBinding art;
  art.id = "art";
  art.name = "Art";
  art.targetIp = IP;
  dmxshow::SurfaceBinding sacn;
  sacn.id = "sacn";
  sacn.name = "Sacn";
  sacn.protocol = dmxshow::Protocol::Sacn;
  sacn.sacnAddressingMode = dmxshow::SacnAddressingMode::Unicast;
  sacn.sacnPriority = 255;
  sacn.targetIp = IP;
  desc.surfaces = {art, sacn};
  // The sACN universe 0 is checked as 1 and the Art-Net universe 0x0102 as "258", because the
  // decoded values are compared as decimal text.
  desc.universes = {{0, "art", 0}, {1, "sacn", 0}, {2, "art", 0x0102}, {3, "sacn", 7}};
  for (std::uint32_t f = 0; f < 10; ++f) {
    // Values depend on frame, universe and channel, so a swapped universe or frame fails the
    // comparison: f=1, u=2, c=3 gives 17+62+21=100.
    desc.frames.push_back(dt::make_frame(4, [f](std::uint16_t u, std::uint16_t c) -> std::uint8_t {
      return static_cast<std::uint8_t>((f * 17 + u * 31 + c * 7) & 0xFF);
    }));
  }
  std::string show = dt::write_bundle(tmp / "show.dmxshow", desc).dir.string();
  std::string pcap = (tmp / "play.pcap").string();

  // Both sinks outlive the capture and the run, so every packet reaches a bound port.
  Sink art_sink(IP, 6454), sacn_sink(IP, 5568);
  ChildProcess capture({TSHARK, "-i", "lo", "-f",
                        "host " + IP + " and (udp port 6454 or udp port 5568)", "-w", pcap});
  // Play must not start before tshark captures, or the first ticks would be missing from the row
  // count.
  ASSERT_TRUE(capture.wait_for_stderr("Capturing on", 30s));
  std::this_thread::sleep_for(1s);  // the capture is live shortly after it says so
  auto played = run_process({VESK_PLAYER_BIN, "play", show, "--bind", IP, "--loops", "1",
                             "--status-interval", "0"});
  ASSERT_EQ(played.status, 0) << played.err;
  // Gives the last packets time to be captured before SIGINT stops tshark, whose exit status is
  // then expected to be 0.
  std::this_thread::sleep_for(500ms);
  capture.send_signal(SIGINT);
  auto captured = capture.wait();
  ASSERT_EQ(captured.status, 0) << captured.err;

  std::vector<std::string> malformed = {TSHARK, "-r", pcap};
  malformed.insert(malformed.end(), DISSECT.begin(), DISSECT.end());
  // Prints any packet that is malformed or has error-severity expert info, so empty output means
  // none.
  malformed.insert(malformed.end(), {"-Y", "_ws.malformed or _ws.expert.severity >= error"});
  auto bad = run_process(malformed);
  ASSERT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(bad.out, "") << "malformed or erroneous packets";

  std::vector<std::string> fields = {TSHARK, "-r", pcap};
  fields.insert(fields.end(), DISSECT.begin(), DISSECT.end());
  for (const char* f : {"udp.dstport", "artnet.output.universe", "artnet.output.sequence",
                        "artnet.output.length", "dmx_chan.data_filter", "acn.dmx.universe",
                        "acn.dmx.priority", "acn.dmx.seq_number", "acn.dmx.options",
                        "acn.dmx.source_name", "acn.dmx.data"}) {
    fields.insert(fields.end(), {"-e", f});
  }
  // One tab-separated line per packet with the 11 fields in -e order; fields a protocol lacks are
  // empty.
  fields.insert(fields.end(), {"-T", "fields", "-E", "separator=/t"});
  auto decoded = run_process(fields);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : split(decoded.out, '\n')) {
    auto cols = split(line, '\t');
    // split drops a trailing empty column, so each row is padded back to 11 and r[10] stays in
    // range.
    cols.resize(11);
    rows.push_back(cols);
  }

  // 10 ticks of 4 routes, then 3 full bursts and 3 sACN-only terminated bursts.
  ASSERT_EQ(rows.size(), 10u * 4 + 3 * 4 + 3 * 2);
  const std::uint16_t art_universes[] = {0, 0x0102};
  const std::uint16_t sacn_universes[] = {1, 7};  // universe 0 goes out as 1
  std::size_t row = 0;
  // Consumes the next row; the streamed row number is 1-based, and an ASSERT failure returns from
  // the lambda only.
  auto check_art = [&](int sequence, std::size_t which, const Bytes& values) {
    const auto& r = rows[row++];
    ASSERT_EQ(r[0], "6454") << row;
    EXPECT_EQ(r[1], std::to_string(art_universes[which])) << row;
    EXPECT_EQ(r[2], std::to_string(sequence)) << row;
    EXPECT_EQ(r[3], "512");
    EXPECT_EQ(from_hex(r[4]), values) << row;
  };
  auto check_sacn = [&](int sequence, std::size_t which, int options, const Bytes& values) {
    const auto& r = rows[row++];
    ASSERT_EQ(r[0], "5568") << row;
    EXPECT_EQ(r[5], std::to_string(sacn_universes[which])) << row;
    EXPECT_EQ(r[6], "200") << row;  // priority 255 clamped
    EXPECT_EQ(r[7], std::to_string(sequence)) << row;
    EXPECT_EQ(r[8], std::to_string(options)) << row;
    EXPECT_EQ(r[9], "Vesk Player");
    EXPECT_EQ(from_dmx_table(r[10]), values) << row;
  };
  // Art-Net and sACN share one counter that steps once per tick, so frame f carries f+1 and the
  // bursts carry 11 to 16.
  int sequence = 1;
  for (std::size_t f = 0; f < 10; ++f, ++sequence) {
    check_art(sequence, 0, universe_of(desc.frames[f], 0));
    check_sacn(sequence, 0, 0, universe_of(desc.frames[f], 1));
    check_art(sequence, 1, universe_of(desc.frames[f], 2));
    check_sacn(sequence, 1, 0, universe_of(desc.frames[f], 3));
  }
  const Bytes zeros(512, 0);
  // Bursts 1 to 3 send zeros on all four routes; bursts 4 to 6 send only on sACN, with options
  // 0x40, the E1.31 stream-terminated bit.
  for (int burst = 1; burst <= 6; ++burst, ++sequence) {
    int options = burst >= 4 ? 0x40 : 0;
    if (burst <= 3) check_art(sequence, 0, zeros);
    check_sacn(sequence, 0, options, zeros);
    if (burst <= 3) check_art(sequence, 1, zeros);
    check_sacn(sequence, 1, options, zeros);
  }
}

}  // namespace
