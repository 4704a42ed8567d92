#pragma once

// The header shared by sync and async packets, as the parsers see it (the transport has
// already removed the leading length word):
//   0 u32 kind (sync/asyn)   4 u64 ClockRef   12 u32 sub-type   16 ... rest

#include <cstdint>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

// The clock reference that CWPA and CVRP requests carry, and HPD0/HPD1 send.
constexpr std::uint64_t EmptyCFType = 1;

constexpr std::size_t PacketHeaderLength = 16;

struct PacketHeader {
  common::ByteView rest;  // from parser offset 16 on
  std::uint64_t ClockRef = 0;
};

common::Result<PacketHeader> parseHeader(const common::ByteView& bytes, std::uint32_t kind,
                                         std::uint32_t subType);

// The error for a packet with fewer bytes than its parser reads; `what` names the field.
std::string packetTooShort(const common::ByteView& bytes, std::size_t needed, const char* what);

}  // namespace screencapture::packet
