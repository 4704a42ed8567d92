/*
 * Parses a time-jump packet, keeping its clock reference and its unread payload as a view, which
 * String prints as hex.
 */
#include "screencapture/packet/asyn_tjmp.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"
#include "screencapture/common/parserutil.h"
#include "screencapture/packet/asyn.h"

namespace screencapture::packet {

common::Result<AsynTjmpPacket> NewAsynTjmpPacketFromBytes(const common::ByteView& bytes) {
  auto header = ParseAsynHeader(bytes, common::TjmpMagic);
  // UnknownData views the caller's bytes, so the packet is usable only while that buffer lives.
  return common::Result<AsynTjmpPacket>{
      header.err, AsynTjmpPacket{header.value.ClockRef, header.value.payload}};
}

std::string AsynTjmpPacket::String() const {
  return fmt::format("ASYN_TJMP{{ClockRef:{:x}, UnknownData:{}}}", ClockRef,
                     common::HexString(UnknownData));
}

}  // namespace screencapture::packet
