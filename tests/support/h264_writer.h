#pragma once

// Builds H.264 parameter sets bit by bit, so tests can state exactly which fields an SPS
// carries, and runs the ffmpeg command line to get real libx264 streams.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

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
// stream. `extra` holds further ffmpeg output options (pixel format, interlacing).
inline std::vector<std::uint8_t> x264_stream(int width, int height, int frames,
                                             const std::string& extra = "") {
  const std::string cmd =
      "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
      std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset ultrafast " + extra + " -f h264 -";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run ffmpeg");
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.insert(out.end(), buf, buf + n);
  if (pclose(pipe) != 0 || out.empty()) throw std::runtime_error("ffmpeg failed: " + cmd);
  return out;
}

}  // namespace orvella::testing_support
