/*
 * Names H.264 NAL unit types and summarises sample data that holds length-prefixed NAL units, for
 * logging.
 */
#include "screencapture/coremedia/nalutypetable.h"

#include <fmt/format.h>

#include <array>

namespace screencapture::coremedia {

namespace {

constexpr std::array<std::string_view, 32> naluTypeNames = {
    "unspecified",
    "coded slice",
    "data partition A",
    "data partition B",
    "data partition C",
    "IDR",
    "SEI",
    "sequence parameter set",
    "picture parameter set",
    "access unit delim",
    "end of seq",
    "end of stream",
    "filler data",
    "extended",
    "extended",
    "extended",
    "extended",
    "extended",
    "extended",
    "extended",
    "extended",
    "extended",
    "extended",
    "undefined",
    "undefined",
    "undefined",
    "undefined",
    "undefined",
    "undefined",
    "undefined",
    "undefined",
    "undefined",
};

}  // namespace

std::string_view getType(std::uint8_t naluHeader) {
  // The 5-bit mask keeps the index within 0 to 31, so any header byte maps into the 32-entry
  // table.
  return naluTypeNames[naluHeader & 0x1f];
}

std::string GetNaluDetails(common::Bytes sampleData) {
  std::string out = "[";
  std::size_t pos = 0;
  // Each pass reads a 4-byte length and steps over the prefix and the unit. Nine bytes with a
  // length of 5 end exactly at 9.
  while (pos < sampleData.size()) {
    std::size_t left = sampleData.size() - pos;
    if (left < 4) {
      out += fmt::format("{{stray:{}}},", left);
      break;
    }
    std::uint32_t length = common::ReadU32BE(sampleData.data() + pos);
    // The type shows as "none" when the unit is empty or no byte follows the prefix.
    std::string_view type = left > 4 && length > 0 ? getType(sampleData[pos + 4]) : "none";
    // Compares against what is left instead of adding to pos, so a huge length cannot overflow the
    // sum.
    if (length > left - 4) {
      out += fmt::format("{{len:{} type:{} truncated}},", length, type);
      break;
    }
    out += fmt::format("{{len:{} type:{}}},", length, type);
    pos += 4 + static_cast<std::size_t>(length);
  }
  out += "]";
  return out;
}

}  // namespace screencapture::coremedia
