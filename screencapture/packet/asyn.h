#pragma once

// Async packets, sent both ways without replies. As the parsers see them (the transport has
// removed the length word):
//   0 u32 asyn   4 u64 ClockRef   12 u32 sub-type   16 ... payload
// The builders below return whole packets, length word included.

#include <cstdint>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/dict.h"

namespace screencapture::packet {

struct AsynHeader {
  common::ByteView payload;  // from parser offset 16 on
  std::uint64_t ClockRef = 0;
};

common::Result<AsynHeader> ParseAsynHeader(const common::ByteView& bytes, std::uint32_t subType);

// NEED: asks the device for the next video frame (20 bytes).
std::vector<std::uint8_t> AsynNeedPacketBytes(std::uint64_t clockRef);
// HPD0: tells the device to stop sending video (20 bytes, ClockRef EmptyCFType).
std::vector<std::uint8_t> NewAsynHPD0();
// HPA0: tells the device to stop sending audio (20 bytes).
std::vector<std::uint8_t> NewAsynHPA0(std::uint64_t clockRef);
// HPD1: the host's display description, ClockRef EmptyCFType.
std::vector<std::uint8_t> NewAsynHpd1Packet(const coremedia::StringKeyDict& dict);
// HPA1: the host's audio device description.
std::vector<std::uint8_t> NewAsynHpa1Packet(const coremedia::StringKeyDict& dict,
                                            std::uint64_t clockRef);
// length (20 + n), asyn, clockRef, subType, then the n bytes of the serialised dictionary.
std::vector<std::uint8_t> newAsynDictPacket(const coremedia::StringKeyDict& dict,
                                            std::uint32_t subType, std::uint64_t clockRef);

// The display the host announces: 1920x1200 (199 bytes serialised).
coremedia::StringKeyDict CreateHpd1DeviceInfoDict();
// The audio device the host announces, with the default audio format (317 bytes serialised).
coremedia::StringKeyDict CreateHpa1DeviceInfoDict();

}  // namespace screencapture::packet
