/*
 * Parses a set-rate packet into two little-endian floats and a CMTime, and formats them for logs.
 */
#include "screencapture/packet/asyn_srat.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/asyn.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

common::Result<AsynSratPacket> NewAsynSratPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseAsynHeader(bytes, common::SratMagic);
  AsynSratPacket packet;
  packet.ClockRef = header.value.ClockRef;
  // Each failure returns the packet filled so far, so ClockRef, and later the rates, survive into
  // the error result.
  if (!header) return common::Fail(header.err, packet);
  const common::ByteView& payload = header.value.payload;
  if (payload.size() < 8) {
    return common::Fail(packetTooShort(bytes, PacketHeaderLength + 8, "the SRAT rates"), packet);
  }
  packet.Rate1 = common::ReadF32LE(payload.data());
  packet.Rate2 = common::ReadF32LE(payload.data() + 4);
  // The CMTime starts right after the two 4-byte rates, at payload offset 8; how many bytes it
  // needs is left to NewCMTimeFromBytes.
  auto time = coremedia::NewCMTimeFromBytes(payload.sub(8));
  if (!time) return common::Fail(time.err, packet);
  packet.Time = time.value;
  return common::Ok(packet);
}

std::string AsynSratPacket::String() const {
  return fmt::format("ASYN_SRAT{{ClockRef:{:x}, Rate1:{:.6f}, Rate2:{:.6f}, Time:{}}}", ClockRef,
                     Rate1, Rate2, Time.String());
}

}  // namespace screencapture::packet
