#pragma once

// H.264 test streams made at test time with libx264 through libavcodec, so that no binary
// fixture is committed, and the reference decode that decoded pictures are compared with.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvella::test {

using Bytes = std::vector<std::uint8_t>;

struct StreamOptions {
  int fps = 60;
  int gop = 30;                      // an IDR every `gop` pictures, the first one included
  bool yuv444 = false;               // 4:4:4 allows odd picture sizes
  int slices = 1;                    // slices per picture
  std::string preset = "ultrafast";  // libx264 preset
};

struct EncodedStream {
  int width = 0;
  int height = 0;
  std::vector<Bytes> aus;  // one Annex-B access unit per picture, in decoding order
  std::vector<bool> idr;   // whether aus[i] is an IDR unit
};

// Tightly packed BGRA, rows of width * 4 bytes.
struct Picture {
  int width = 0;
  int height = 0;
  Bytes bgra;
  bool operator==(const Picture&) const = default;
};

// The source of picture `index`: colour bars (red, green, blue) in the top sixteenth, a
// gradient, a texture that scrolls by 4 rows per picture, and a moving white square.
Picture test_picture(int width, int height, int index);

// Encodes `count` test pictures; every picture comes out as one AU (no B-frames, no delay).
// Throws std::runtime_error when libx264 is not available.
EncodedStream encode_stream(int width, int height, int count, const StreamOptions& options = {});

// The AUs back to back: an Annex-B byte stream.
Bytes annexb(const EncodedStream& stream);

// An access unit delimiter NAL: appended to a byte stream, it lets a parser finish the last AU.
Bytes access_unit_delimiter();

// Decodes the AUs in order in-process, with the decoder settings and BGRA conversion the
// decoder child uses, and returns every picture.
std::vector<Picture> reference_decode(const std::vector<Bytes>& aus);

// Packs a picture given as rows of `stride` bytes.
Picture pack(std::span<const std::uint8_t> view, int width, int height, int stride);

}  // namespace orvella::test
