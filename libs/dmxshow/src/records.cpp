// Names of the record enumerations as they stand in the JSON files.
#include "dmxshow/records.hpp"

namespace dmxshow {

std::string_view protocol_name(Protocol protocol) {
  return protocol == Protocol::Sacn ? "sacn" : "artnet";
}

std::string_view addressing_name(SacnAddressingMode mode) {
  return mode == SacnAddressingMode::Unicast ? "unicast" : "multicast";
}

}  // namespace dmxshow
