/*
 * Parses the ready-to-stream request and builds its 24-byte reply, which carries no value of its
 * own.
 */
#include "screencapture/packet/sync_og.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/sync.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

common::Result<SyncOgPacket> NewSyncOgPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseSyncHeader(bytes, common::OgMagic);
  SyncOgPacket packet{header.value.ClockRef, header.value.CorrelationID, 0};
  if (!header) return common::Fail(header.err, packet);
  // Unknown is a u32 at packet offset 24, so 28 bytes are required; later bytes are ignored.
  if (header.value.payload.size() < 4) {
    return common::Fail(packetTooShort(bytes, SyncHeaderLength + 4, "the OG value"), packet);
  }
  packet.Unknown = common::ReadU32LE(header.value.payload.data());
  return common::Ok(packet);
}

std::vector<std::uint8_t> SyncOgPacket::NewReply() const {
  // newReplyHeader zero-fills, so the 4 bytes after the 20-byte header stay 0 and Unknown is not
  // echoed.
  return newReplyHeader(CorrelationID, ReplyHeaderLength + 4);
}

std::string SyncOgPacket::String() const {
  return fmt::format("SYNC_OG{{ClockRef:{:x}, CorrelationID:{:x}, Unknown:{}}}", ClockRef,
                     CorrelationID, Unknown);
}

}  // namespace screencapture::packet
