/*
 * Parses a clock request, which carries no payload, and answers it with the 28-byte
 * clock-reference reply.
 */
#include "screencapture/packet/sync_clok.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/sync.h"

namespace screencapture::packet {

common::Result<SyncClokPacket> NewSyncClokPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseSyncHeader(bytes, common::ClokMagic);
  SyncClokPacket packet{header.value.ClockRef, header.value.CorrelationID};
  return common::Result<SyncClokPacket>{header.err, packet};
}

std::vector<std::uint8_t> SyncClokPacket::NewReply(std::uint64_t clockRef) const {
  // The request's CorrelationID is echoed so the device can match the reply; clockRef lands at
  // reply offset 20.
  return clockRefReply(clockRef, CorrelationID);
}

std::string SyncClokPacket::String() const {
  return fmt::format("SYNC_CLOK{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}

}  // namespace screencapture::packet
