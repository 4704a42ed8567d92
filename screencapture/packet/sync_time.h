#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/cmtime.h"

namespace screencapture::packet {

// TIME: the device asks for the current time of one of the host's clocks; no payload.
struct SyncTimePacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;

  // The 44-byte reply carrying time.
  common::Result<std::vector<std::uint8_t>> NewReply(const coremedia::CMTime& time) const;
  std::string String() const;
};

common::Result<SyncTimePacket> NewSyncTimePacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
