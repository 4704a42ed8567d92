#pragma once

// CMTime, 24 bytes little-endian:
//   0 u64 CMTimeValue   8 u32 CMTimeScale   12 u32 CMTimeFlags   16 u64 CMTimeEpoch

#include <cstdint>
#include <span>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::coremedia {

constexpr std::uint32_t KCMTimeFlagsValid = 0x0;
constexpr std::uint32_t KCMTimeFlagsHasBeenRounded = 0x1;
constexpr std::uint32_t KCMTimeFlagsPositiveInfinity = 0x2;
constexpr std::uint32_t KCMTimeFlagsNegativeInfinity = 0x4;
constexpr std::uint32_t KCMTimeFlagsIndefinite = 0x8;
constexpr std::uint32_t KCMTimeFlagsImpliedValueFlagsMask =
    KCMTimeFlagsPositiveInfinity | KCMTimeFlagsNegativeInfinity | KCMTimeFlagsIndefinite;

constexpr std::size_t CMTimeLengthInBytes = 24;

struct CMTime {
  std::uint64_t CMTimeValue = 0;  // unsigned: differences wrap modulo 2^64
  std::uint32_t CMTimeScale = 0;
  std::uint32_t CMTimeFlags = 0;
  std::uint64_t CMTimeEpoch = 0;

  // Writes the 24 bytes at the start of dest; fails when dest is shorter.
  common::Error Serialize(std::span<std::uint8_t> dest) const;
  // "CMTime{value/scale, flags:KCMTimeFlagsHasBeenRounded, epoch:0}"
  std::string String() const;
  // This time's value expressed in other's time scale.
  double GetTimeForScale(const CMTime& other) const;

  friend bool operator==(const CMTime&, const CMTime&) = default;
};

// Reads the first 24 bytes; further bytes are ignored. Fails with "EOF" on empty input and
// "unexpected EOF" on a partial value.
common::Result<CMTime> NewCMTimeFromBytes(common::Bytes bytes);

// The flag word's name: chosen by the whole word, "unknown" for combinations.
std::string CMTimeFlagsName(std::uint32_t flags);

}  // namespace screencapture::coremedia
