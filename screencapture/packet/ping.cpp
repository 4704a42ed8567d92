/*
 * Builds the fixed 16-byte ping answer; unlike the parsed packets it starts with its own length
 * word, so the magic sits at offset 4.
 */
#include "screencapture/packet/ping.h"

#include "screencapture/common/bytes.h"
#include "screencapture/common/magic.h"

namespace screencapture::packet {

std::vector<std::uint8_t> NewPingPacketAsBytes() {
  std::vector<std::uint8_t> packet(16);
  common::WriteU32LE(packet.data(), 16);
  common::WriteU32LE(packet.data() + 4, common::PingMagic);
  common::WriteU64LE(packet.data() + 8, 0x0000000100000000);
  return packet;
}

}  // namespace screencapture::packet
