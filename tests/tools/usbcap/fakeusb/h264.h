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

// One IDR picture of the given size that is white all over (Y 235, Cb and Cr 128: 255, 255,
// 255 once converted to RGB), with parameter sets of its own: the picture the device marks.
// Written bit by bit: the first macroblock is I_PCM, every other one predicts DC from its
// neighbours with no residual, so the picture is a few kilobytes at any size.
H264Source whitePicture(int width, int height);

}  // namespace fakeusb
