#pragma once

#include <cstdint>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// TJMP: the device reports a time jump; the payload is kept unread.
struct AsynTjmpPacket {
  std::uint64_t ClockRef = 0;
  common::ByteView UnknownData;  // view into the packet

  std::string String() const;
};

common::Result<AsynTjmpPacket> NewAsynTjmpPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
