#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// CLOK: the device asks for the host clock that will stamp video; no payload.
struct SyncClokPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;

  // Answers with the reference of the clock the host made for this request.
  std::vector<std::uint8_t> NewReply(std::uint64_t clockRef) const;
  std::string String() const;
};

common::Result<SyncClokPacket> NewSyncClokPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
