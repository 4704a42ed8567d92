/*
 * Wraps the FFmpeg calls that decoding needs: allocators that throw on failure, error text, the
 * thread count, an H.264 decoder with slice threads and an optional pixel cap, the BGRA row
 * stride, and the BGRA conversion. BgraConverter keeps one swscale context and rebuilds it
 * whenever a picture's size, pixel format, colour matrix or range differs from the last one.
 */
#include "orvella/decoder/ffmpeg.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <new>
#include <thread>

namespace orvella::decoder {

FramePtr make_frame() {
  FramePtr f(av_frame_alloc());
  if (!f) throw std::bad_alloc();
  return f;
}

PacketPtr make_packet() {
  PacketPtr p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  return p;
}

std::string error_text(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

int decoder_threads() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() returns 0 when the count is unknown.
  if (n == 0) return 2;
  return static_cast<int>(std::min(n, 4u));
}

CodecContextPtr open_h264_decoder(int threads, std::int64_t max_pixels) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  // Slice threads decode one picture on several cores without the one-picture-per-thread
  // delay that frame threading adds.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = threads;
  // Zero or negative keeps FFmpeg's own limit.
  if (max_pixels > 0) ctx->max_pixels = max_pixels;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

int bgra_stride(int width) {
  // Example: width 100 gives 400 bytes, and (400 + 63) / 64 * 64 = 448.
  return (width * 4 + 63) / 64 * 64;
}

bool BgraConverter::convert(const AVFrame& frame, std::uint8_t* dst, int stride) {
  auto format = static_cast<AVPixelFormat>(frame.format);
  int colorspace = frame.colorspace;
  // Full (JPEG) range becomes 1 and anything else 0, which is the form sws_setColorspaceDetails
  // takes for its source range.
  int range = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  if (!_sws || frame.width != _width || frame.height != _height || frame.format != _format ||
      colorspace != _colorspace || range != _range) {
    _sws.reset();
    // Clears the cached state first, so a rebuild that fails below is tried again on the next
    // call.
    _format = -1;
    if (frame.width <= 0 || frame.height <= 0 || !sws_isSupportedInput(format)) return false;
    _sws.reset(sws_getContext(frame.width, frame.height, format, frame.width, frame.height,
                              AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!_sws) return false;
    // Like the ffmpeg command line: the matrix and range the stream signals, full-range RGB out.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    bool yuv = desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3;
    if (yuv) {
      const int* table = sws_getCoefficients(colorspace);
      // Output is full-range RGB (1), with brightness 0 and contrast and saturation 1 << 16, which
      // is 1.0 in 16.16 fixed point.
      sws_setColorspaceDetails(_sws.get(), table, range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                               1 << 16, 1 << 16);
    }
    _width = frame.width;
    _height = frame.height;
    _format = frame.format;
    _colorspace = colorspace;
    _range = range;
  }
  std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  int rows = sws_scale(_sws.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
  // Only a conversion that produced every row counts as success.
  return rows == frame.height;
}

}  // namespace orvella::decoder
