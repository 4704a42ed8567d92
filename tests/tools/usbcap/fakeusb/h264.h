#pragma once

// A real H.264 stream (Annex-B, as ffmpeg writes it) cut into what a phone sends: access
// units in AVCC form (NAL units behind 4-byte big-endian lengths, parameter sets left out) and
// the parameter sets in an avcC record.

#include <string>
#include <vector>

#include "wire.h"

namespace fakeusb {

struct H264Source {
  Bytes sps;
  Bytes pps;
  Bytes avcC;
  std::vector<Bytes> samples;  // AVCC, one access unit each
  int width = 0;
  int height = 0;
};

// Throws std::runtime_error when the file cannot be read or holds no picture.
H264Source loadAnnexB(const std::string& path, int width, int height);

}  // namespace fakeusb
