#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// STOP: the device stops streaming; no payload.
struct SyncStopPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;

  // The 24-byte reply: header and four zero bytes.
  std::vector<std::uint8_t> NewReply() const;
  std::string String() const;
};

common::Result<SyncStopPacket> NewSyncStopPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
