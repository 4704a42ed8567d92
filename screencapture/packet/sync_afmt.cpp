/*
 * Parses an audio-format request into its identifiers and AudioStreamBasicDescription, and answers
 * it with a reply whose payload is a serialised one-entry dictionary.
 */
#include "screencapture/packet/sync_afmt.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/coremedia/dict_serializer.h"
#include "screencapture/packet/sync.h"

namespace screencapture::packet {

common::Result<SyncAfmtPacket> NewSyncAfmtPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseSyncHeader(bytes, common::AfmtMagic);
  SyncAfmtPacket packet;
  // The identifiers are copied before the header check so that error results still carry them.
  packet.ClockRef = header.value.ClockRef;
  packet.CorrelationID = header.value.CorrelationID;
  if (!header) return common::Fail(header.err, packet);
  auto asbd = coremedia::NewAudioStreamBasicDescriptionFromBytes(header.value.payload);
  if (!asbd) {
    return common::Fail(
        fmt::format("Error parsing AudioStreamBasicDescription data in asyn afmt: {}, ", asbd.err),
        packet);
  }
  packet.AudioStreamBasicDescription = asbd.value;
  return common::Ok(packet);
}

coremedia::StringKeyDict createResponseDict() {
  coremedia::StringKeyDict dict;
  // This single entry fixes the bytes of every AFMT reply, since NewReply serialises the
  // dictionary as built here.
  dict.Entries.push_back({"Error", common::NewNSNumberFromUInt32(0)});
  return dict;
}

std::vector<std::uint8_t> SyncAfmtPacket::NewReply() const {
  // The dictionary is serialised first because its byte count sets the total length written into
  // the reply header; it is then copied in at offset 20.
  auto dict = coremedia::SerializeStringKeyDict(createResponseDict());
  auto reply = newReplyHeader(CorrelationID, ReplyHeaderLength + dict.size());
  std::copy(dict.begin(), dict.end(), reply.begin() + ReplyHeaderLength);
  return reply;
}

std::string SyncAfmtPacket::String() const {
  return fmt::format(
      "SYNC_AFMT{{ClockRef:{:x}, CorrelationID:{:x}, AudioStreamBasicDescription:{}}}", ClockRef,
      CorrelationID, AudioStreamBasicDescription.String());
}

}  // namespace screencapture::packet
