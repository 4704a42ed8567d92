#pragma once

#include <cstdint>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/dict.h"

namespace screencapture::packet {

// SPRP: the device sets one stream property; payload one keyv record with a text key.
struct AsynSprpPacket {
  std::uint64_t ClockRef = 0;
  coremedia::StringKeyEntry Property;

  // Byte arrays print as their raw bytes here, unlike in the dictionaries' own form.
  std::string String() const;
};

common::Result<AsynSprpPacket> NewAsynSprpPacketFromBytes(const common::ByteView& bytes);

}  // namespace screencapture::packet
