#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/dict.h"

namespace screencapture::packet {

// AFMT: the device tells its audio format; payload the 40-byte AudioStreamBasicDescription.
struct SyncAfmtPacket {
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;
  coremedia::AudioStreamBasicDescription AudioStreamBasicDescription;

  // The 62-byte reply carrying the {"Error": 0} dictionary.
  std::vector<std::uint8_t> NewReply() const;
  std::string String() const;
};

common::Result<SyncAfmtPacket> NewSyncAfmtPacketFromBytes(const common::ByteView& bytes);

// The AFMT reply's dictionary: "Error" -> Int32 0.
coremedia::StringKeyDict createResponseDict();

}  // namespace screencapture::packet
