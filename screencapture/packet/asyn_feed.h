#pragma once

#include <cstdint>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/cmsamplebuf.h"

namespace screencapture::packet {

// FEED (video) or EAT (audio): one serialised sample buffer.
struct AsynCmSampleBufPacket {
  std::uint64_t ClockRef = 0;
  coremedia::CMSampleBuffer sBuf;  // refers to the packet's bytes, not a copy of them

  std::string String() const;
};

// feed is parsed as video, any other sub-type as sound. On error the packet is empty.
common::Result<AsynCmSampleBufPacket> NewAsynCmSampleBufPacketFromBytes(
    const common::ByteView& bytes);

}  // namespace screencapture::packet
