/*
 * Parses a skew request, which has no payload, and answers with the given skew as a little-endian
 * binary64 at reply offset 20, 28 bytes in all.
 */
#include "screencapture/packet/sync_skew.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/sync.h"

namespace screencapture::packet {

common::Result<SyncSkewPacket> NewSyncSkewPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseSyncHeader(bytes, common::SkewMagic);
  SyncSkewPacket packet{header.value.ClockRef, header.value.CorrelationID};
  // Payload bytes past the header are ignored; only the header's error decides the result.
  return common::Result<SyncSkewPacket>{header.err, packet};
}

std::vector<std::uint8_t> SyncSkewPacket::NewReply(double skew) const {
  auto reply = newReplyHeader(CorrelationID, ReplyHeaderLength + 8);
  common::WriteF64LE(reply.data() + ReplyHeaderLength, skew);
  return reply;
}

std::string SyncSkewPacket::String() const {
  return fmt::format("SYNC_SKEW{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}

}  // namespace screencapture::packet
