#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// OG ("go! "): the device is ready to stream; payload u32 Unknown.
struct SyncOgPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;
  std::uint32_t Unknown = 0;

  // The 24-byte reply: header and four zero bytes.
  std::vector<std::uint8_t> NewReply() const;
  std::string String() const;
};

common::Result<SyncOgPacket> NewSyncOgPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
