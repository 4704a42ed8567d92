#pragma once

#include <cstdint>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// TBAS: the device names a time base; payload u64 UnknownRef.
struct AsynTbasPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t UnknownRef = 0;

  std::string String() const;
};

common::Result<AsynTbasPacket> NewAsynTbasPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
