/*
 * Parses a stop request, keeping only its identifiers, and builds the 24-byte reply whose four
 * payload bytes newReplyHeader leaves zero.
 */
#include "screencapture/packet/sync_stop.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/sync.h"

namespace screencapture::packet {

common::Result<SyncStopPacket> NewSyncStopPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseSyncHeader(bytes, common::StopMagic);
  SyncStopPacket packet{header.value.ClockRef, header.value.CorrelationID};
  // Any header error is passed on together with the identifiers the header parser returned.
  return common::Result<SyncStopPacket>{header.err, packet};
}

std::vector<std::uint8_t> SyncStopPacket::NewReply() const {
  return newReplyHeader(CorrelationID, ReplyHeaderLength + 4);
}

std::string SyncStopPacket::String() const {
  return fmt::format("SYNC_STOP{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}

}  // namespace screencapture::packet
