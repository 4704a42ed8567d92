#include "tools/ovl1-phone/synth.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orvella/protocol/h264.h"

namespace orvella::phone {

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

void check(int err, const char* what) {
  if (err < 0) throw std::runtime_error(std::string(what) + ": " + av_text(err));
}

}  // namespace

void Synth::CodecDeleter::operator()(AVCodecContext* c) const {
  avcodec_free_context(&c);
}
void Synth::FrameDeleter::operator()(AVFrame* f) const {
  av_frame_free(&f);
}
void Synth::PacketDeleter::operator()(AVPacket* p) const {
  av_packet_free(&p);
}

Synth::Synth(const SynthSettings& s) : _settings(s) {
  if (s.width < 16 || s.height < 16 || s.width % 2 || s.height % 2) {
    throw std::invalid_argument("the picture size must be even and at least 16x16");
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw std::runtime_error("this FFmpeg has no libx264 encoder");
  _codec.reset(avcodec_alloc_context3(codec));
  _frame.reset(av_frame_alloc());
  _packet.reset(av_packet_alloc());
  if (!_codec || !_frame || !_packet) throw std::runtime_error("out of memory");

  AVCodecContext* c = _codec.get();
  c->width = s.width;
  c->height = s.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, s.fps};
  c->framerate = AVRational{s.fps, 1};
  c->gop_size = s.gop;
  c->max_b_frames = 0;
  c->bit_rate = static_cast<int64_t>(s.bitrate_kbps) * 1000;
  // One thread keeps the machine free for the receiver and decoder under test.
  c->thread_count = 1;
  // No global header: SPS and PPS travel in-band in front of every IDR, as from a phone.
  check(av_opt_set(c->priv_data, "preset", "ultrafast", 0), "preset");
  check(av_opt_set(c->priv_data, "tune", "zerolatency", 0), "tune");
  check(avcodec_open2(c, codec, nullptr), "cannot open libx264");

  _frame->format = c->pix_fmt;
  _frame->width = c->width;
  _frame->height = c->height;
  check(av_frame_get_buffer(_frame.get(), 0), "frame buffer");
}

Synth::~Synth() = default;

void Synth::draw(long index) {
  AVFrame* f = _frame.get();
  const int w = f->width, h = f->height;
  // Diagonal bands drifting down-right, a bright square crossing the picture, colour bands.
  const int box = std::max(16, w / 6);
  const int box_x = static_cast<int>((index * 8) % std::max(1, w - box));
  const int box_y = (h - box) / 2;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    const bool in_box_rows = y >= box_y && y < box_y + box;
    for (int x = 0; x < w; ++x) {
      const bool in_box = in_box_rows && x >= box_x && x < box_x + box;
      row[x] = in_box ? 235 : static_cast<std::uint8_t>(16 + ((x + y + 4 * index) & 0x7F));
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    std::uint8_t* u = f->data[1] + static_cast<std::ptrdiff_t>(y) * f->linesize[1];
    std::uint8_t* v = f->data[2] + static_cast<std::ptrdiff_t>(y) * f->linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      u[x] = static_cast<std::uint8_t>(64 + ((y / 16 + index) & 0x7F));
      v[x] = static_cast<std::uint8_t>(64 + ((x / 16) & 0x7F));
    }
  }
}

AccessUnit Synth::next() {
  // With zero latency every picture gives its packet at once; a few more tries cover an
  // encoder that holds one back anyway.
  for (int attempt = 0; attempt < 8; ++attempt) {
    check(av_frame_make_writable(_frame.get()), "frame");
    draw(_index);
    _frame->pts = _index++;
    check(avcodec_send_frame(_codec.get(), _frame.get()), "encode");
    const int r = avcodec_receive_packet(_codec.get(), _packet.get());
    if (r == AVERROR(EAGAIN)) continue;
    check(r, "encode");
    AccessUnit au;
    au.bytes.assign(_packet->data, _packet->data + _packet->size);
    av_packet_unref(_packet.get());
    for (const protocol::Nal& n : protocol::iter_nals(au.bytes)) {
      au.is_idr = au.is_idr || n.type == protocol::NAL_IDR;
      au.has_sps = au.has_sps || n.type == protocol::NAL_SPS;
    }
    return au;
  }
  throw std::runtime_error("libx264 gives no packets");
}

}  // namespace orvella::phone
