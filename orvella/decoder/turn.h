#pragma once

// Turning decoded pictures in the child, before the conversion to BGRA. The GUI draws an
// upright picture with a plain scale, which its raster engine does several times faster than
// a turned draw; turning the 8-bit YUV planes here costs a fraction of that, on the child's
// core.

extern "C" {
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>

#include "orvella/decoder/ffmpeg.h"

namespace orvella::decoder {

// Degrees clockwise a width x height picture is turned to be shown upright for the phone's
// orientation code (0 upright, 1 landscape left, 2 landscape right, 3 upside down): only a
// portrait picture (height at least width) is turned; one that is already landscape is shown
// as it is, whatever the code. The same rule as the frame view's.
int picture_turn(int width, int height, int orientation);

// Turns one plane of width x height bytes by `turn` (90, 180 or 270) degrees clockwise into
// `dst`, which holds the turned plane (height x width bytes for 90 and 270). Other turns copy.
void turn_plane(const std::uint8_t* src, std::ptrdiff_t src_stride, int width, int height,
                std::uint8_t* dst, std::ptrdiff_t dst_stride, int turn);

// Turns whole decoded pictures into one buffer of its own, kept while the pictures stay alike.
class PictureTurner {
 public:
  // Whether pictures of `format` can be turned `turn` degrees: planar 8-bit YUV or grey,
  // with equal subsampling both ways for a quarter turn.
  static bool can_turn(int format, int turn);

  // `picture` turned `turn` degrees clockwise, with its colour description; valid until the
  // next call. Null when the format cannot be turned or no buffer can be had.
  const AVFrame* turn(const AVFrame& picture, int turn);

 private:
  FramePtr _turned;
};

}  // namespace orvella::decoder
