/*
 * Parses a video clock request: after the sync header it checks that ClockRef is EmptyCFType,
 * reads the device's clock reference and then a text-keyed dictionary, and answers with the host's
 * clock reference in a 28-byte reply.
 */
#include "screencapture/packet/sync_cvrp.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/sync.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

common::Result<SyncCvrpPacket> NewSyncCvrpPacketFromBytes(const common::ByteView& bytes) {
  SyncCvrpPacket packet;
  auto header = ParseSyncHeader(bytes, common::CvrpMagic);
  packet.ClockRef = header.value.ClockRef;
  packet.CorrelationID = header.value.CorrelationID;
  if (!header) return common::Fail(header.err, std::move(packet));
  // Any ClockRef other than EmptyCFType (1) is rejected, though the returned packet still holds
  // both identifiers.
  if (packet.ClockRef != EmptyCFType) {
    return common::Fail(
        fmt::format("CVRP packet should have empty CFTypeID for ClockRef but has:{:x}",
                    packet.ClockRef),
        std::move(packet));
  }
  const common::ByteView& payload = header.value.payload;
  // DeviceClockRef needs payload bytes 0 to 7, so the packet must reach 32 bytes; the dictionary
  // takes everything from packet offset 32 to the end.
  if (payload.size() < 8) {
    return common::Fail(packetTooShort(bytes, SyncHeaderLength + 8, "the CVRP DeviceClockRef"),
                        std::move(packet));
  }
  packet.DeviceClockRef = common::ReadU64LE(payload.data());
  auto dict = coremedia::NewStringDictFromBytes(payload.sub(8));
  // The dictionary is stored before its error is checked, so a failing result keeps whatever the
  // dictionary parser returned.
  packet.Payload = std::move(dict.value);
  if (!dict) return common::Fail(dict.err, std::move(packet));
  return common::Ok(std::move(packet));
}

std::vector<std::uint8_t> SyncCvrpPacket::NewReply(std::uint64_t clockRef) const {
  return clockRefReply(clockRef, CorrelationID);
}

std::string SyncCvrpPacket::String() const {
  return fmt::format(
      "SYNC_CVRP{{ClockRef:{:x}, CorrelationID:{:x}, DeviceClockRef:{:x}, Payload:{}}}", ClockRef,
      CorrelationID, DeviceClockRef, Payload.String());
}

}  // namespace screencapture::packet
