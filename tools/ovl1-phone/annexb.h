#pragma once

// Cutting an Annex-B H.264 byte stream (a .h264 file) into the access units OVL1 sends one
// per AU frame.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvella::phone {

using Bytes = std::vector<std::uint8_t>;

struct AccessUnit {
  Bytes bytes;  // Annex-B, each NAL behind a 4-byte start code
  bool is_idr = false;
  bool has_sps = false;
};

// A new access unit starts at an access unit delimiter, SPS, PPS or SEI that follows a coded
// slice, and at a slice whose first_mb_in_slice is 0 when the current unit already holds a
// slice. Bytes before the first start code are ignored.
std::vector<AccessUnit> split_access_units(std::span<const std::uint8_t> stream);

struct PictureSize {
  int width;
  int height;
};

// The cropped picture size of the first SPS that parses, or nothing.
std::optional<PictureSize> first_sps_size(std::span<const std::uint8_t> stream);

}  // namespace orvella::phone
