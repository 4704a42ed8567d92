#pragma once

#include <cstdint>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/cmtime.h"

namespace screencapture::packet {

// SRAT: the device sets a rate; payload f32 Rate1, f32 Rate2, then a 24-byte CMTime.
struct AsynSratPacket {
  std::uint64_t ClockRef = 0;
  float Rate1 = 0;
  float Rate2 = 0;
  coremedia::CMTime Time;

  std::string String() const;
};

common::Result<AsynSratPacket> NewAsynSratPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
