#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "screencapture/common/bytes.h"

namespace screencapture::coremedia {

// The name of an H.264 NAL unit type, taken from the low 5 bits of the NAL header byte.
std::string_view getType(std::uint8_t naluHeader);

// "[{len:5 type:IDR},...]" for sample data made of NAL units behind 4-byte big-endian
// lengths. Never reads past the data: a unit whose length runs past the end is shown with
// " truncated" and ends the summary; 1 to 3 stray bytes at the end show as "{stray:N},".
std::string GetNaluDetails(common::Bytes sampleData);

}  // namespace screencapture::coremedia
