/*
 * Fills the two fixed-size packet arrays in place. Every call rewrites every field, so the buffers
 * the engine reuses carry nothing over from the previous packet. Multi-byte fields go through
 * big-endian helpers, except the ArtDmx opcode and the universe bytes. The master is turned into
 * an integer level once per frame and then applied to each channel with integer rounding.
 */
#include "engine/packets.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vesk {
namespace {

// Copied into a 64-byte field that is zero-filled first.
constexpr std::string_view SOURCE_NAME = "Vesk Player";

// Example: 0x1234 is written as 0x12 then 0x34.
void put_be16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

void put_be32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>((value >> 16) & 0xFF);
  at[2] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  at[3] = static_cast<std::uint8_t>(value & 0xFF);
}

// A static array, so the span from zero_universe never dangles.
constexpr std::array<std::uint8_t, DMX_CHANNELS> ZEROS{};

}  // namespace

DmxData zero_universe() { return DmxData(ZEROS); }

void fill_artdmx(ArtDmxPacket& packet, std::uint8_t sequence, std::uint16_t universe, DmxData data) {
  std::uint8_t* p = packet.data();
  static constexpr std::uint8_t ID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
  std::copy(std::begin(ID), std::end(ID), p);
  p[8] = 0x00;  // OpCode 0x5000, little-endian
  p[9] = 0x50;
  put_be16(p + 10, 14);  // protocol version
  p[artdmx::SEQUENCE] = sequence;
  p[artdmx::PHYSICAL] = 0;
  // Example: universe 0x0123 gives SubUni 0x23 and Net 0x01.
  p[artdmx::SUB_UNI] = static_cast<std::uint8_t>(universe & 0xFF);
  p[artdmx::NET] = static_cast<std::uint8_t>(universe >> 8);
  put_be16(p + 16, static_cast<std::uint16_t>(DMX_CHANNELS));
  std::copy(data.begin(), data.end(), p + artdmx::DATA);
}

void fill_e131(E131Packet& packet, const Cid& cid, std::uint8_t priority, std::uint8_t sequence,
               bool terminated, std::uint16_t universe, DmxData data) {
  std::uint8_t* p = packet.data();
  // Root layer.
  put_be16(p + 0, 0x0010);
  put_be16(p + 2, 0x0000);
  static constexpr std::uint8_t ACN_ID[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
  std::copy(std::begin(ACN_ID), std::end(ACN_ID), p + 4);
  put_be16(p + 16, 0x7000 | 622);
  put_be32(p + 18, 0x00000004);
  std::copy(cid.begin(), cid.end(), p + e131::CID);
  // Framing layer.
  put_be16(p + 38, 0x7000 | 600);
  put_be32(p + 40, 0x00000002);
  // Zero-filled first, so a name shorter than the field ends padded with zero bytes.
  std::fill(p + e131::SOURCE_NAME, p + e131::SOURCE_NAME + 64, std::uint8_t{0});
  std::copy(SOURCE_NAME.begin(), SOURCE_NAME.end(), p + e131::SOURCE_NAME);
  // Example: a priority of 250 goes out as 200.
  p[e131::PRIORITY] = std::min(priority, SACN_MAX_PRIORITY);
  put_be16(p + 109, 0);  // synchronization address
  p[e131::SEQUENCE] = sequence;
  p[e131::OPTIONS] = terminated ? E131_STREAM_TERMINATED : std::uint8_t{0};
  put_be16(p + e131::UNIVERSE, universe == 0 ? std::uint16_t{1} : universe);
  // DMP layer.
  put_be16(p + 115, 0x7000 | 523);
  p[117] = 0x02;
  p[118] = 0xA1;
  put_be16(p + 119, 0x0000);
  put_be16(p + 121, 0x0001);
  put_be16(p + 123, 513);
  p[125] = 0x00;  // START code
  std::copy(data.begin(), data.end(), p + e131::DATA);
}

// Example: 0.5 × 255 = 127.5 rounds to 128, and 0.001 gives 0. Negative or NaN masters give 0.
std::uint32_t master_level(float master) {
  if (!(master > 0.0f)) return 0;  // NaN too
  float scaled = master * 255.0f;
  // std::round rounds halves away from zero; a master above 1 never gets here.
  return static_cast<std::uint32_t>(std::min(std::round(scaled), 255.0f));
}

void dim_universe(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t level) {
  // Independent per byte, so the compiler vectorises this loop.
  for (std::size_t i = 0; i < DMX_CHANNELS; ++i) {
    std::uint32_t v = src[i];
    // Adding 127 before dividing rounds to nearest. Example: value 255 at level 128 gives 32767 /
    // 255 = 128. At level 255 each value comes back unchanged.
    dst[i] = static_cast<std::uint8_t>((v * level + 127) / 255);
  }
}

}  // namespace vesk
