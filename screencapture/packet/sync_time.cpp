/*
 * Parses a time request and builds a reply carrying a serialised CMTime after the 20-byte reply
 * header.
 */
#include "screencapture/packet/sync_time.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/sync.h"

namespace screencapture::packet {

common::Result<SyncTimePacket> NewSyncTimePacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseSyncHeader(bytes, common::TimeMagic);
  SyncTimePacket packet{header.value.ClockRef, header.value.CorrelationID};
  return common::Result<SyncTimePacket>{header.err, packet};
}

common::Result<std::vector<std::uint8_t>> SyncTimePacket::NewReply(
    const coremedia::CMTime& time) const {
  // The buffer is sized to exactly one CMTime after the header, and Serialize writes into that
  // tail span.
  auto reply = newReplyHeader(CorrelationID, ReplyHeaderLength + coremedia::CMTimeLengthInBytes);
  common::Error err = time.Serialize(std::span(reply).subspan(ReplyHeaderLength));
  // The reply bytes come back together with Serialize's error, whether or not it failed, so the
  // error decides whether they are usable.
  return common::Result<std::vector<std::uint8_t>>{std::move(err), std::move(reply)};
}

std::string SyncTimePacket::String() const {
  return fmt::format("SYNC_TIME{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}

}  // namespace screencapture::packet
