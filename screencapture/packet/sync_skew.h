#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// SKEW: the device asks how fast the host's audio clock runs against its own; no payload.
struct SyncSkewPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;

  // The 28-byte reply carrying the skew as binary64.
  std::vector<std::uint8_t> NewReply(double skew) const;
  std::string String() const;
};

common::Result<SyncSkewPacket> NewSyncSkewPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
