#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// CWPA: the device announces its clock; payload u64 DeviceClockRef. ClockRef must be
// EmptyCFType.
struct SyncCwpaPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;
  std::uint64_t DeviceClockRef = 0;

  // Answers with the host's clock reference.
  std::vector<std::uint8_t> NewReply(std::uint64_t clockRef) const;
  std::string String() const;
};

common::Result<SyncCwpaPacket> NewSyncCwpaPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
