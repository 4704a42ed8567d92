/*
 * Parses a release notice, keeping only its clock reference, and formats it for logs.
 */
#include "screencapture/packet/asyn_rels.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/packet/asyn.h"

namespace screencapture::packet {

common::Result<AsynRelsPacket> NewAsynRelsPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseAsynHeader(bytes, common::RelsMagic);
  // The packet is built even when the header fails, so the caller gets the header's error together
  // with whatever ClockRef came back.
  return common::Result<AsynRelsPacket>{header.err, AsynRelsPacket{header.value.ClockRef}};
}

std::string AsynRelsPacket::String() const {
  return fmt::format("ASYN_RELS{{ClockRef:{:x}}}", ClockRef);
}

}  // namespace screencapture::packet
