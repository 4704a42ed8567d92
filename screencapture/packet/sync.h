#pragma once

// Sync packets: the device's requests that expect a reply. As the parsers see them:
//   0 u32 sync   4 u64 ClockRef   12 u32 sub-type   16 u64 CorrelationID   24 ... payload
// Replies, as sent (length word included):
//   0 u32 length   4 u32 rply   8 u64 CorrelationID   16 u32 0   20 ... reply payload

#include <cstdint>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::packet {

constexpr std::size_t SyncHeaderLength = 24;
constexpr std::size_t ReplyHeaderLength = 20;

struct SyncHeader {
  common::ByteView payload;  // from parser offset 24 on
  std::uint64_t ClockRef = 0;
  std::uint64_t CorrelationID = 0;
};

common::Result<SyncHeader> ParseSyncHeader(const common::ByteView& bytes, std::uint32_t subType);

// A zeroed reply of totalLength bytes with its 20-byte header filled in.
std::vector<std::uint8_t> newReplyHeader(std::uint64_t correlationID, std::size_t totalLength);

// The 28-byte reply that carries a clock reference (CWPA, CVRP, CLOK).
std::vector<std::uint8_t> clockRefReply(std::uint64_t clockRef, std::uint64_t correlationID);

}  // namespace screencapture::packet
