/*
 * Parses a clock announcement into its identifiers and the device's clock reference, and answers
 * it with the host's clock reference in a 28-byte reply.
 */
#include "screencapture/packet/sync_cwpa.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/sync.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

common::Result<SyncCwpaPacket> NewSyncCwpaPacketFromBytes(const common::ByteView& bytes) {
  SyncCwpaPacket packet;
  auto header = ParseSyncHeader(bytes, common::CwpaMagic);
  packet.ClockRef = header.value.ClockRef;
  packet.CorrelationID = header.value.CorrelationID;
  if (!header) return common::Fail(header.err, packet);
  // As in CVRP, ClockRef must be EmptyCFType (1); the check runs after the header so the error
  // result still holds both identifiers.
  if (packet.ClockRef != EmptyCFType) {
    return common::Fail(
        fmt::format("CWPA packet should have empty CFTypeID for ClockRef but has:{:x}",
                    packet.ClockRef),
        packet);
  }
  // DeviceClockRef needs a 32-byte packet; payload bytes after the first 8 are ignored.
  if (header.value.payload.size() < 8) {
    return common::Fail(packetTooShort(bytes, SyncHeaderLength + 8, "the CWPA DeviceClockRef"),
                        packet);
  }
  packet.DeviceClockRef = common::ReadU64LE(header.value.payload.data());
  return common::Ok(packet);
}

std::vector<std::uint8_t> SyncCwpaPacket::NewReply(std::uint64_t clockRef) const {
  return clockRefReply(clockRef, CorrelationID);
}

std::string SyncCwpaPacket::String() const {
  return fmt::format("SYNC_CWPA{{ClockRef:{:x}, CorrelationID:{:x}, DeviceClockRef:{:x}}}",
                     ClockRef, CorrelationID, DeviceClockRef);
}

}  // namespace screencapture::packet
