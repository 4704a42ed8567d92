#pragma once

// FFmpeg objects with owners, and the two pieces of decoding the child and the benchmarks
// share: the H.264 decoder as the child configures it, and the conversion to BGRA.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <string>

namespace orvella::decoder {

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ParserDeleter {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

FramePtr make_frame();    // throws std::bad_alloc
PacketPtr make_packet();  // throws std::bad_alloc

// FFmpeg's text for one of its error codes (a negative AVERROR), for messages and logs.
std::string error_text(int averror);

// The decoder's slice-thread count: the smaller of 4 and the logical processors (2 when
// unknown).
int decoder_threads();

// An opened H.264 decoder with slice threading only and `threads` threads. `max_pixels`, when
// positive, makes the decoder refuse larger pictures before it allocates for them. Returns
// null when FFmpeg cannot provide one.
CodecContextPtr open_h264_decoder(int threads, std::int64_t max_pixels = 0);

// Bytes per row of a converted picture `width` pixels wide: width * 4 rounded up to 64, so
// that every row starts aligned for the converter's vector code.
int bgra_stride(int width);

// Converts decoded pictures to BGRA at the same size, honouring the colour matrix and range
// the stream signals. Keeps one conversion context for as long as the input stays alike.
class BgraConverter {
 public:
  // Writes `frame` as BGRA rows of `stride` bytes (at least width * 4) to `dst`, which holds
  // stride * height bytes. False when the input format cannot be converted.
  bool convert(const AVFrame& frame, std::uint8_t* dst, int stride);

 private:
  SwsPtr _sws;
  int _width = 0;
  int _height = 0;
  int _format = -1;
  int _colorspace = -1;
  int _range = -1;
};

}  // namespace orvella::decoder
