/*
 * Parses an asynchronous media packet into a clock reference and a sample buffer, choosing the
 * video or audio sample-buffer parser by the packet's sub-type, and formats the result for logs.
 */
#include "screencapture/packet/asyn_feed.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/asyn.h"
#include "screencapture/packet/util.h"

namespace screencapture::packet {

common::Result<AsynCmSampleBufPacket> NewAsynCmSampleBufPacketFromBytes(
    const common::ByteView& bytes) {
  using R = common::Result<AsynCmSampleBufPacket>;
  // The sub-type is read at offset 12 before any other check, so the 16 header bytes must be known
  // to exist first.
  if (bytes.size() < PacketHeaderLength) {
    return common::Fail<AsynCmSampleBufPacket>(
        packetTooShort(bytes, PacketHeaderLength, "the header"));
  }
  // Checking against the packet's own sub-type enforces only the asyn kind.
  std::uint32_t subType = common::ReadU32LE(bytes.data() + 12);
  auto header = ParseAsynHeader(bytes, subType);
  if (!header) return common::Fail<AsynCmSampleBufPacket>(header.err);
  // Only the feed sub-type goes to the video parser; every other sub-type that passes the header
  // check is parsed as audio.
  auto sbuf = subType == common::FeedMagic
                  ? coremedia::NewCMSampleBufferFromBytesVideo(header.value.payload)
                  : coremedia::NewCMSampleBufferFromBytesAudio(header.value.payload);
  if (!sbuf) return common::Fail<AsynCmSampleBufPacket>(sbuf.err);
  return R{{}, AsynCmSampleBufPacket{header.value.ClockRef, std::move(sbuf.value)}};
}

std::string AsynCmSampleBufPacket::String() const {
  return fmt::format("ASYN_SBUF{{ClockRef:{:x}, sBuf:{}}}", ClockRef, sBuf.String());
}

}  // namespace screencapture::packet
