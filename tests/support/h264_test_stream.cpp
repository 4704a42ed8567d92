#include "tests/support/h264_test_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "orvella/decoder/ffmpeg.h"

namespace orvella::test {
namespace {

using decoder::CodecContextPtr;
using decoder::FramePtr;
using decoder::PacketPtr;
using decoder::SwsPtr;

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

std::uint32_t hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

void collect(AVCodecContext* enc, AVPacket* pkt, EncodedStream& out) {
  for (;;) {
    int rc = avcodec_receive_packet(enc, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check(rc, "avcodec_receive_packet");
    out.aus.emplace_back(pkt->data, pkt->data + pkt->size);
    out.idr.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
    av_packet_unref(pkt);
  }
}

}  // namespace

Picture test_picture(int width, int height, int index) {
  Picture p{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
  const int bar_h = std::max(1, height / 16);
  const int square = std::max(2, width / 8);
  const int sq_x = (index * 7) % std::max(1, width - square);
  const int sq_y = bar_h + (index * 5) % std::max(1, height - bar_h - square);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = p.bgra.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      std::uint8_t b, g, r;
      if (y < bar_h) {
        int bar = x * 3 / width;
        r = bar == 0 ? 255 : 0;
        g = bar == 1 ? 255 : 0;
        b = bar == 2 ? 255 : 0;
      } else if (x >= sq_x && x < sq_x + square && y >= sq_y && y < sq_y + square) {
        r = g = b = 255;
      } else {
        // Blocks of 8x8 texture scrolling upwards, over a gradient.
        std::uint32_t t = hash(static_cast<std::uint32_t>((x / 8) * 7919 + (y + index * 4) / 8));
        r = static_cast<std::uint8_t>(x * 200 / width + (t & 31));
        g = static_cast<std::uint8_t>(y * 200 / height + ((t >> 8) & 31));
        b = static_cast<std::uint8_t>(96 + ((t >> 16) & 63));
      }
      row[x * 4 + 0] = b;
      row[x * 4 + 1] = g;
      row[x * 4 + 2] = r;
      row[x * 4 + 3] = 255;
    }
  }
  return p;
}

EncodedStream encode_stream(int width, int height, int count, const StreamOptions& options) {
  av_log_set_level(AV_LOG_ERROR);  // libx264's statistics are noise in test output
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("libx264 is not available");
  CodecContextPtr enc(avcodec_alloc_context3(codec));
  if (!enc) throw std::bad_alloc();
  const AVPixelFormat fmt = options.yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = fmt;
  enc->time_base = {1, options.fps};
  enc->framerate = {options.fps, 1};
  enc->gop_size = options.gop;
  enc->max_b_frames = 0;
  enc->thread_count = 1;  // one thread: the same stream on every run
  check(av_opt_set(enc->priv_data, "preset", options.preset.c_str(), 0), "preset");
  check(av_opt_set(enc->priv_data, "tune", "zerolatency", 0), "tune");
  std::string params = "slices=" + std::to_string(options.slices) +
                       ":keyint=" + std::to_string(options.gop) +
                       ":min-keyint=" + std::to_string(options.gop) + ":scenecut=0";
  check(av_opt_set(enc->priv_data, "x264-params", params.c_str(), 0), "x264-params");
  check(avcodec_open2(enc.get(), codec, nullptr), "avcodec_open2(libx264)");

  FramePtr frame = decoder::make_frame();
  frame->format = fmt;
  frame->width = width;
  frame->height = height;
  check(av_frame_get_buffer(frame.get(), 0), "av_frame_get_buffer");
  SwsPtr sws(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, fmt, SWS_BICUBIC,
                            nullptr, nullptr, nullptr));
  if (!sws) throw std::runtime_error("sws_getContext");
  PacketPtr pkt = decoder::make_packet();

  EncodedStream out{width, height, {}, {}};
  for (int i = 0; i < count; ++i) {
    Picture src = test_picture(width, height, i);
    check(av_frame_make_writable(frame.get()), "av_frame_make_writable");
    const std::uint8_t* in[1] = {src.bgra.data()};
    int in_stride[1] = {width * 4};
    sws_scale(sws.get(), in, in_stride, 0, height, frame->data, frame->linesize);
    frame->pts = i;
    check(avcodec_send_frame(enc.get(), frame.get()), "avcodec_send_frame");
    collect(enc.get(), pkt.get(), out);
  }
  check(avcodec_send_frame(enc.get(), nullptr), "avcodec_send_frame(flush)");
  collect(enc.get(), pkt.get(), out);
  if (static_cast<int>(out.aus.size()) != count)
    throw std::runtime_error("encoder produced " + std::to_string(out.aus.size()) + " units");
  return out;
}

Bytes annexb(const EncodedStream& stream) {
  Bytes out;
  for (const Bytes& au : stream.aus) out.insert(out.end(), au.begin(), au.end());
  return out;
}

Bytes access_unit_delimiter() {
  return {0, 0, 0, 1, 0x09, 0xf0};
}

std::vector<Picture> reference_decode(const std::vector<Bytes>& aus) {
  CodecContextPtr dec = decoder::open_h264_decoder(1);
  if (!dec) throw std::runtime_error("no H.264 decoder");
  PacketPtr pkt = decoder::make_packet();
  FramePtr frame = decoder::make_frame();
  decoder::BgraConverter converter;
  std::vector<Picture> out;
  auto drain = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      int stride = decoder::bgra_stride(frame->width);
      Bytes plane(static_cast<std::size_t>(stride) * frame->height);
      if (!converter.convert(*frame, plane.data(), stride))
        throw std::runtime_error("conversion failed");
      out.push_back(pack(plane, frame->width, frame->height, stride));
      av_frame_unref(frame.get());
    }
  };
  for (const Bytes& au : aus) {
    pkt->data = const_cast<std::uint8_t*>(au.data());
    pkt->size = static_cast<int>(au.size());
    check(avcodec_send_packet(dec.get(), pkt.get()), "avcodec_send_packet");
    drain();
  }
  check(avcodec_send_packet(dec.get(), nullptr), "avcodec_send_packet(flush)");
  drain();
  return out;
}

Picture pack(std::span<const std::uint8_t> view, int width, int height, int stride) {
  Picture p{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    std::memcpy(p.bgra.data() + static_cast<std::size_t>(y) * width * 4,
                view.data() + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(width) * 4);
  }
  return p;
}

}  // namespace orvella::test
