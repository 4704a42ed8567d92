/*
 * Parses a time-base packet into its clock reference and one little-endian u64, and formats both
 * in hex.
 */
#include "screencapture/packet/asyn_tbas.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/asyn.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

common::Result<AsynTbasPacket> NewAsynTbasPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseAsynHeader(bytes, common::TbasMagic);
  AsynTbasPacket packet{header.value.ClockRef, 0};
  if (!header) return common::Fail(header.err, packet);
  // Only the first 8 payload bytes are read; a shorter payload fails with the packet still
  // carrying ClockRef and UnknownRef 0.
  if (header.value.payload.size() < 8) {
    return common::Fail(packetTooShort(bytes, PacketHeaderLength + 8, "the TBAS UnknownRef"),
                        packet);
  }
  packet.UnknownRef = common::ReadU64LE(header.value.payload.data());
  return common::Ok(packet);
}

std::string AsynTbasPacket::String() const {
  return fmt::format("ASYN_TBAS{{ClockRef:{:x}, UnknownRef:{:x}}}", ClockRef, UnknownRef);
}

}  // namespace screencapture::packet
