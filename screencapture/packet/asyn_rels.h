#pragma once

#include <cstdint>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// RELS: the device released one of its streams; the payload is not read.
struct AsynRelsPacket {
  std::uint64_t ClockRef = 0;

  std::string String() const;
};

common::Result<AsynRelsPacket> NewAsynRelsPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
