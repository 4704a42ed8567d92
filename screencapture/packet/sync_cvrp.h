#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/dict.h"

namespace screencapture::packet {

// CVRP: the device's video clock request; payload u64 DeviceClockRef, then a text-key
// dictionary to the end of the packet. ClockRef must be EmptyCFType.
struct SyncCvrpPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;
  std::uint64_t DeviceClockRef = 0;
  coremedia::StringKeyDict Payload;

  // Answers with the host's clock reference.
  std::vector<std::uint8_t> NewReply(std::uint64_t clockRef) const;
  std::string String() const;
};

common::Result<SyncCvrpPacket> NewSyncCvrpPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
