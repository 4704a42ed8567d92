/*
 * Reads and writes the 24-byte CMTime wire form, names its flag word, prints it, and rescales its
 * value to another time base. Parsing and serialising use the same fixed offsets, so a CMTime
 * written by Serialize reads back equal through NewCMTimeFromBytes.
 */
#include "screencapture/coremedia/cmtime.h"

#include <fmt/format.h>

namespace screencapture::coremedia {

using common::Fail;
using common::Ok;

common::Result<CMTime> NewCMTimeFromBytes(common::Bytes bytes) {
  if (bytes.empty()) return Fail<CMTime>("EOF");
  // A partial value of 1 to 23 bytes gets a different text from no bytes at all.
  if (bytes.size() < CMTimeLengthInBytes) return Fail<CMTime>("unexpected EOF");
  const std::uint8_t* p = bytes.data();
  return Ok(CMTime{common::ReadU64LE(p), common::ReadU32LE(p + 8), common::ReadU32LE(p + 12),
                   common::ReadU64LE(p + 16)});
}

// dest may be longer; only its first 24 bytes are written, and nothing is written when it fails.
common::Error CMTime::Serialize(std::span<std::uint8_t> dest) const {
  if (dest.size() < CMTimeLengthInBytes) {
    return fmt::format("serializing CMTime failed, not enough space in byte slice:{}", dest.size());
  }
  common::WriteU64LE(dest.data(), CMTimeValue);
  common::WriteU32LE(dest.data() + 8, CMTimeScale);
  common::WriteU32LE(dest.data() + 12, CMTimeFlags);
  common::WriteU64LE(dest.data() + 16, CMTimeEpoch);
  return {};
}

std::string CMTimeFlagsName(std::uint32_t flags) {
  // Matches the whole word: 0 is KCMTimeFlagsValid, 0xE gets the mask's own name, and a
  // combination such as 0x3 is "unknown".
  switch (flags) {
    case KCMTimeFlagsValid:
      return "KCMTimeFlagsValid";
    case KCMTimeFlagsHasBeenRounded:
      return "KCMTimeFlagsHasBeenRounded";
    case KCMTimeFlagsPositiveInfinity:
      return "KCMTimeFlagsPositiveInfinity";
    case KCMTimeFlagsNegativeInfinity:
      return "KCMTimeFlagsNegativeInfinity";
    case KCMTimeFlagsIndefinite:
      return "KCMTimeFlagsIndefinite";
    case KCMTimeFlagsImpliedValueFlagsMask:
      return "KCMTimeFlagsImpliedValueFlagsMask";
    default:
      return "unknown";
  }
}

std::string CMTime::String() const {
  return fmt::format("CMTime{{{}/{}, flags:{}, epoch:{}}}", CMTimeValue, CMTimeScale,
                     CMTimeFlagsName(CMTimeFlags), CMTimeEpoch);
}

// Example: 48000 at scale 48000 rescaled to scale 1e9 gives 48000 * (1e9 / 48000) = 1e9. A zero
// CMTimeScale on this time divides by zero in floating point.
double CMTime::GetTimeForScale(const CMTime& other) const {
  return static_cast<double>(CMTimeValue) *
         (static_cast<double>(other.CMTimeScale) / static_cast<double>(CMTimeScale));
}

}  // namespace screencapture::coremedia
