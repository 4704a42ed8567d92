#pragma once

// Builds H.264 parameter sets bit by bit, so tests can state exactly which fields an SPS
// carries, and runs the ffmpeg command line to get real libx264 streams.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace orvella::testing_support {

class BitWriter {
 public:
  void u(int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint64_t v) {
    const std::uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, x);
  }
  void se(std::int64_t v) {
    ue(v > 0 ? 2 * static_cast<std::uint64_t>(v) - 1 : 2 * static_cast<std::uint64_t>(-v));
  }
  // rbsp_trailing_bits, then byte-aligned bytes.
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (_nbits % 8) bit(0);
    return _bytes;
  }

 private:
  void bit(unsigned b) {
    if (_nbits % 8 == 0) _bytes.push_back(0);
    if (b) _bytes.back() |= static_cast<std::uint8_t>(0x80 >> (_nbits % 8));
    ++_nbits;
  }
  std::vector<std::uint8_t> _bytes;
  std::size_t _nbits = 0;
};

// Inserts emulation-prevention bytes and puts the NAL header in front.
inline std::vector<std::uint8_t> make_nal(std::uint8_t header,
                                          const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> out{header};
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Appends a 4-byte start code and the NAL.
inline void append_nal(std::vector<std::uint8_t>& au, const std::vector<std::uint8_t>& nal) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), nal.begin(), nal.end());
}

// Encodes `frames` frames of FFmpeg's test picture with libx264 and returns the Annex-B
// stream. `extra` holds further ffmpeg output options (pixel format, interlacing), separated by
// spaces.
inline std::vector<std::uint8_t> x264_stream(int width, int height, int frames,
                                             const std::string& extra = "") {
  std::vector<std::string> args = {
      "-v",
      "error",
      "-nostdin",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
      "-frames:v",
      std::to_string(frames),
      "-c:v",
      "libx264",
      "-preset",
      "ultrafast"};
  std::istringstream more(extra);
  for (std::string option; more >> option;) args.push_back(option);
  args.insert(args.end(), {"-f", "h264", "-"});
  const ProgramRun run = run_program("ffmpeg", args);
  if (run.status != 0 || run.out.empty()) throw std::runtime_error("ffmpeg failed: " + run.err);
  return {run.out.begin(), run.out.end()};
}

// ---- access units for the receiver's checks ----------------------------------------------

// A baseline SPS for width x height (multiples of 2), cropped from whole macroblocks.
inline std::vector<std::uint8_t> sps_nal(int width, int height) {
  const int mbs_w = (width + 15) / 16, mbs_h = (height + 15) / 16;
  BitWriter w;
  w.u(8, 66);
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);  // sps id
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // POC type 2
  w.ue(1);  // max_num_ref_frames
  w.u(1, 0);
  w.ue(mbs_w - 1);
  w.ue(mbs_h - 1);
  w.u(1, 1);  // frame_mbs_only
  w.u(1, 1);  // direct_8x8_inference
  const int crop_r = (mbs_w * 16 - width) / 2, crop_b = (mbs_h * 16 - height) / 2;
  if (crop_r == 0 && crop_b == 0) {
    w.u(1, 0);
  } else {
    w.u(1, 1);
    w.ue(0);
    w.ue(crop_r);
    w.ue(0);
    w.ue(crop_b);
  }
  w.u(1, 0);  // no VUI
  return make_nal(0x67, w.finish());
}

inline const std::vector<std::uint8_t> IDR_NAL{0x65, 0x88, 0x84, 0x00, 0x33};
inline const std::vector<std::uint8_t> SLICE_NAL{0x41, 0x9A, 0x02};

inline std::vector<std::uint8_t> make_au(std::initializer_list<std::vector<std::uint8_t>> nals,
                                         std::size_t pad_to = 0) {
  std::vector<std::uint8_t> out;
  for (const auto& nal : nals) append_nal(out, nal);
  if (out.size() < pad_to) {
    // Filler data (type 12): a NAL nobody inspects, to make a unit of any size.
    std::vector<std::uint8_t> filler{0x0C};
    filler.resize(pad_to - out.size() - 4, 0xFF);
    append_nal(out, filler);
  }
  return out;
}

}  // namespace orvella::testing_support
