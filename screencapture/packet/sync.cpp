/*
 * Parses the 24-byte header common to sync requests and builds the replies to them. A reply starts
 * with its length word, so the correlation id sits at offset 8 there rather than 16 as in the
 * parsed request; newReplyHeader lays that out and clockRefReply adds an 8-byte clock reference
 * after it.
 */
#include "screencapture/packet/sync.h"

#include "screencapture/common/magic.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

common::Result<SyncHeader> ParseSyncHeader(const common::ByteView& bytes, std::uint32_t subType) {
  auto header = parseHeader(bytes, common::SyncMagic, subType);
  if (!header) return common::Fail<SyncHeader>(header.err);
  // parseHeader has checked only 16 bytes; the correlation id needs 8 more, and a short packet
  // still returns its ClockRef with CorrelationID 0.
  if (bytes.size() < SyncHeaderLength) {
    return common::Fail<SyncHeader>(packetTooShort(bytes, SyncHeaderLength, "the correlation id"),
                                    SyncHeader{{}, header.value.ClockRef, 0});
  }
  return common::Ok(SyncHeader{bytes.sub(SyncHeaderLength), header.value.ClockRef,
                               common::ReadU64LE(bytes.data() + 16)});
}

std::vector<std::uint8_t> newReplyHeader(std::uint64_t correlationID, std::size_t totalLength) {
  std::vector<std::uint8_t> reply(totalLength);
  common::WriteU32LE(reply.data(), static_cast<std::uint32_t>(totalLength));
  common::WriteU32LE(reply.data() + 4, common::RplyMagic);
  common::WriteU64LE(reply.data() + 8, correlationID);
  return reply;
}

std::vector<std::uint8_t> clockRefReply(std::uint64_t clockRef, std::uint64_t correlationID) {
  auto reply = newReplyHeader(correlationID, ReplyHeaderLength + 8);
  common::WriteU64LE(reply.data() + ReplyHeaderLength, clockRef);
  return reply;
}

}  // namespace screencapture::packet
