#pragma once
// Byte layouts of the two packets the player sends, filled in place, and the
// small arithmetic shared by every tick (sequence numbers, master dimming).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

inline constexpr std::size_t DMX_CHANNELS = 512;
inline constexpr std::size_t ARTDMX_SIZE = 530;
inline constexpr std::size_t E131_SIZE = 638;
/// sACN priorities above this are sent as this.
inline constexpr std::uint8_t SACN_MAX_PRIORITY = 200;
/// Options bit that tells receivers the source is going away.
inline constexpr std::uint8_t E131_STREAM_TERMINATED = 0x40;

using ArtDmxPacket = std::array<std::uint8_t, ARTDMX_SIZE>;
using E131Packet = std::array<std::uint8_t, E131_SIZE>;
/// The sACN component identifier: one random UUID per engine.
using Cid = std::array<std::uint8_t, 16>;
/// The 512 channel values of one universe.
using DmxData = std::span<const std::uint8_t, DMX_CHANNELS>;

/// Offsets of the fields rewritten for every ArtDmx packet.
namespace artdmx {
inline constexpr std::size_t SEQUENCE = 12;
inline constexpr std::size_t PHYSICAL = 13;
inline constexpr std::size_t SUB_UNI = 14;
inline constexpr std::size_t NET = 15;
inline constexpr std::size_t DATA = 18;
}  // namespace artdmx

/// Offsets of the fields rewritten for every E1.31 data packet.
namespace e131 {
inline constexpr std::size_t CID = 22;
inline constexpr std::size_t SOURCE_NAME = 44;
inline constexpr std::size_t PRIORITY = 108;
inline constexpr std::size_t SEQUENCE = 111;
inline constexpr std::size_t OPTIONS = 112;
inline constexpr std::size_t UNIVERSE = 113;
inline constexpr std::size_t DATA = 126;
}  // namespace e131

/// Writes a whole ArtDmx packet: header, sequence, universe (16 bits, little-endian
/// as SubUni then Net, 0 stays 0) and the 512 values.
void fill_artdmx(ArtDmxPacket& packet, std::uint8_t sequence, std::uint16_t universe, DmxData data);

/// Writes a whole E1.31 data packet. Priorities above 200 go out as 200 and
/// universe 0 as 1; `terminated` sets the Stream_Terminated option.
void fill_e131(E131Packet& packet, const Cid& cid, std::uint8_t priority, std::uint8_t sequence,
               bool terminated, std::uint16_t universe, DmxData data);

/// The sequence number after `sequence`: 1 to 255, never 0.
constexpr std::uint8_t next_sequence(std::uint8_t sequence) {
  return sequence >= 255 ? std::uint8_t{1} : static_cast<std::uint8_t>(sequence + 1);
}

/// 512 zero values (blackouts and dark refreshes).
DmxData zero_universe();

/// The integer dimming level (0..255) of a master below 1: max(master, 0) x 255
/// rounded half away from zero.
std::uint32_t master_level(float master);

/// dst[i] = (src[i] x level + 127) / 255 for the 512 channels of one universe.
void dim_universe(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t level);

}  // namespace vesk
