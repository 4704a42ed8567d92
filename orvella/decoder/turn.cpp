#include "orvella/decoder/turn.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/pixdesc.h>
}

#include <bit>
#include <cstring>
#include <utility>

namespace orvella::decoder {
namespace {

static_assert(std::endian::native == std::endian::little, "8-byte words hold pixels in order");

std::uint64_t load(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(std::uint8_t* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

// Transposes an 8 x 8 block of bytes held as eight rows of one word each: afterwards word j
// holds column j, its byte i from row i. Three rounds swap ever larger sub-blocks.
void transpose8(std::uint64_t (&a)[8]) {
  constexpr std::uint64_t M1 = 0x00FF00FF00FF00FFull;
  constexpr std::uint64_t M2 = 0x0000FFFF0000FFFFull;
  constexpr std::uint64_t M4 = 0x00000000FFFFFFFFull;
  for (int i = 0; i < 8; i += 2) {
    const std::uint64_t t = ((a[i] >> 8) ^ a[i + 1]) & M1;
    a[i + 1] ^= t;
    a[i] ^= t << 8;
  }
  for (int i : {0, 1, 4, 5}) {
    const std::uint64_t t = ((a[i] >> 16) ^ a[i + 2]) & M2;
    a[i + 2] ^= t;
    a[i] ^= t << 16;
  }
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t t = ((a[i] >> 32) ^ a[i + 4]) & M4;
    a[i + 4] ^= t;
    a[i] ^= t << 32;
  }
}

// Where source pixel (sx, sy) of a width x height plane lands after a quarter turn: column
// x(sy) of row y(sx).
struct Quarter {
  bool clockwise;  // 90; otherwise 270
  int width;
  int height;
  int x(int sy) const { return clockwise ? height - 1 - sy : sy; }
  int y(int sx) const { return clockwise ? sx : width - 1 - sx; }
};

void turn_quarter(const std::uint8_t* src, std::ptrdiff_t ss, int w, int h, std::uint8_t* dst,
                  std::ptrdiff_t ds, bool clockwise) {
  const Quarter q{clockwise, w, h};
  const int full_rows = h / 8 * 8;
  const int full_cols = w / 8 * 8;
  // Eight source rows at a time, read in order; each 8 x 8 block becomes eight runs of eight
  // bytes in eight destination rows. A strip's writes span one cache line per destination
  // row, which stays in cache until the next strip fills the rest of the line.
  for (int r = 0; r < full_rows; r += 8) {
    for (int c = 0; c < full_cols; c += 8) {
      std::uint64_t a[8];
      for (int i = 0; i < 8; ++i) a[i] = load(src + (r + i) * ss + c);
      transpose8(a);
      for (int j = 0; j < 8; ++j) {
        // Column j of the block is destination row q.y(c + j); its bytes run from source
        // row r to r + 7, which a clockwise turn lays out right to left.
        if (clockwise) {
          store(dst + q.y(c + j) * ds + q.x(r + 7), __builtin_bswap64(a[j]));
        } else {
          store(dst + q.y(c + j) * ds + q.x(r), a[j]);
        }
      }
    }
    for (int y = r; y < r + 8; ++y) {
      for (int x = full_cols; x < w; ++x) dst[q.y(x) * ds + q.x(y)] = src[y * ss + x];
    }
  }
  for (int y = full_rows; y < h; ++y) {
    for (int x = 0; x < w; ++x) dst[q.y(x) * ds + q.x(y)] = src[y * ss + x];
  }
}

void turn_half(const std::uint8_t* src, std::ptrdiff_t ss, int w, int h, std::uint8_t* dst,
               std::ptrdiff_t ds) {
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = src + (h - 1 - y) * ss;
    std::uint8_t* out = dst + y * ds;
    int x = 0;
    for (; x + 8 <= w; x += 8) store(out + x, __builtin_bswap64(load(in + w - 8 - x)));
    for (; x < w; ++x) out[x] = in[w - 1 - x];
  }
}

}  // namespace

int picture_turn(int width, int height, int orientation) {
  if (height < width) return 0;
  switch (orientation) {
    case 1:
      return 270;
    case 2:
      return 90;
    case 3:
      return 180;
    default:
      return 0;
  }
}

void turn_plane(const std::uint8_t* src, std::ptrdiff_t src_stride, int width, int height,
                std::uint8_t* dst, std::ptrdiff_t dst_stride, int turn) {
  if (width <= 0 || height <= 0) return;
  switch (turn) {
    case 90:
    case 270:
      turn_quarter(src, src_stride, width, height, dst, dst_stride, turn == 90);
      return;
    case 180:
      turn_half(src, src_stride, width, height, dst, dst_stride);
      return;
    default:
      for (int y = 0; y < height; ++y)
        std::memcpy(dst + y * dst_stride, src + y * src_stride, width);
  }
}

bool PictureTurner::can_turn(int format, int turn) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (!desc || desc->nb_components < 1) return false;
  constexpr auto NOT_PLAIN_YUV = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                                 AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                 AV_PIX_FMT_FLAG_BAYER;
  if (desc->flags & NOT_PLAIN_YUV) return false;
  // One byte per sample, each component in a plane of its own.
  for (int k = 0; k < desc->nb_components; ++k) {
    const AVComponentDescriptor& c = desc->comp[k];
    if (c.depth != 8 || c.step != 1 || c.offset != 0 || c.shift != 0 || c.plane != k) return false;
  }
  const bool quarter = turn == 90 || turn == 270;
  return !quarter || desc->log2_chroma_w == desc->log2_chroma_h;
}

const AVFrame* PictureTurner::turn(const AVFrame& picture, int turn) {
  if (!can_turn(picture.format, turn)) return nullptr;
  const bool quarter = turn == 90 || turn == 270;
  const int width = quarter ? picture.height : picture.width;
  const int height = quarter ? picture.width : picture.height;
  if (!_turned) _turned = make_frame();
  AVFrame& out = *_turned;
  if (!out.buf[0] || out.width != width || out.height != height || out.format != picture.format) {
    av_frame_unref(&out);
    out.width = width;
    out.height = height;
    out.format = picture.format;
    if (av_frame_get_buffer(&out, 0) < 0) {
      av_frame_unref(&out);
      return nullptr;
    }
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  for (int k = 0; k < desc->nb_components; ++k) {
    const bool chroma = k == 1 || k == 2;
    const int sw = chroma ? AV_CEIL_RSHIFT(picture.width, desc->log2_chroma_w) : picture.width;
    const int sh = chroma ? AV_CEIL_RSHIFT(picture.height, desc->log2_chroma_h) : picture.height;
    turn_plane(picture.data[k], picture.linesize[k], sw, sh, out.data[k], out.linesize[k], turn);
  }
  out.colorspace = picture.colorspace;
  out.color_range = picture.color_range;
  out.color_primaries = picture.color_primaries;
  out.color_trc = picture.color_trc;
  return &out;
}

}  // namespace orvella::decoder
