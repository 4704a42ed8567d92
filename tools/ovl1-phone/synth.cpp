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

struct Yuv {
  std::uint8_t y, u, v;
};

// One plane of a 4:2:0 picture: luma at full size, chroma at half, so every shape is drawn
// once per plane with its coordinates divided by `scale`.
struct Plane {
  std::uint8_t* data;
  int linesize;
  int width, height;
  int scale;  // 1 for luma, 2 for chroma
};

// Fills a rectangle with rounded corners of radius `r`, all in luma pixels.
void fill_rounded(const Plane& p, int x0, int y0, int w, int h, int r, std::uint8_t value) {
  x0 /= p.scale;
  y0 /= p.scale;
  w /= p.scale;
  h /= p.scale;
  r /= p.scale;
  for (int y = std::max(0, y0); y < std::min(p.height, y0 + h); ++y) {
    std::uint8_t* row = p.data + static_cast<std::ptrdiff_t>(y) * p.linesize;
    const int dy = y < y0 + r ? y0 + r - y : (y >= y0 + h - r ? y - (y0 + h - r - 1) : 0);
    for (int x = std::max(0, x0); x < std::min(p.width, x0 + w); ++x) {
      const int dx = x < x0 + r ? x0 + r - x : (x >= x0 + w - r ? x - (x0 + w - r - 1) : 0);
      if (dx * dx + dy * dy <= r * r) row[x] = value;
    }
  }
}

// Flat icon colours, as (Y, U, V): the green, orange, red, blue, indigo, pink, purple, yellow,
// teal and grey of a phone's own apps.
constexpr Yuv ICON_COLOURS[] = {
    {138, 101, 71},  {157, 47, 185},  {116, 94, 215}, {110, 200, 66}, {109, 188, 119},
    {113, 114, 217}, {124, 176, 159}, {184, 31, 165}, {173, 164, 77}, {138, 130, 128},
};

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

void Synth::draw_home(long index) {
  AVFrame* f = _frame.get();
  const int w = f->width, h = f->height;
  const Plane luma{f->data[0], f->linesize[0], w, h, 1};
  const Plane cb{f->data[1], f->linesize[1], w / 2, h / 2, 2};
  const Plane cr{f->data[2], f->linesize[2], w / 2, h / 2, 2};
  const auto fill = [&](int x, int y, int fw, int fh, int r, Yuv c) {
    fill_rounded(luma, x, y, fw, fh, r, c.y);
    fill_rounded(cb, x, y, fw, fh, r, c.u);
    fill_rounded(cr, x, y, fw, fh, r, c.v);
  };

  // Wallpaper: a diagonal gradient whose colours drift slowly.
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = luma.data + static_cast<std::ptrdiff_t>(y) * luma.linesize;
    for (int x = 0; x < w; ++x)
      row[x] = static_cast<std::uint8_t>(50 + 70 * (x + 2 * y) / (w + 2 * h));
  }
  for (int y = 0; y < h / 2; ++y) {
    std::uint8_t* u = cb.data + static_cast<std::ptrdiff_t>(y) * cb.linesize;
    std::uint8_t* v = cr.data + static_cast<std::ptrdiff_t>(y) * cr.linesize;
    for (int x = 0; x < w / 2; ++x) {
      u[x] = static_cast<std::uint8_t>(150 + 30 * y / (h / 2) - (index / 4) % 20);
      v[x] = static_cast<std::uint8_t>(110 + 40 * x / (w / 2) + (index / 4) % 20);
    }
  }

  const Yuv white{235, 128, 128};
  const Yuv glass{150, 132, 124};
  const int unit = w / 100;  // one hundredth of the width
  // Status bar: the time on the left, the battery on the right.
  const int bar_y = 3 * unit;
  for (int digit = 0; digit < 4; ++digit) {
    fill(8 * unit + digit * 4 * unit + (digit >= 2 ? 2 * unit : 0), bar_y, 3 * unit, 5 * unit,
         unit / 2, white);
  }
  fill(80 * unit, bar_y + unit / 2, 9 * unit, 4 * unit, unit, white);
  fill(89 * unit, bar_y + 3 * unit / 2, unit, 2 * unit, 0, white);

  // A widget two icons high with a bar that fills over four seconds.
  const int margin = 7 * unit, icon = 16 * unit, gap = (w - 2 * margin - 4 * icon) / 3;
  const int widget_y = 14 * unit;
  const int widget_h = 2 * icon + gap;
  fill(margin, widget_y, w - 2 * margin, widget_h, 5 * unit, glass);
  const int track_w = w - 2 * margin - 10 * unit;
  fill(margin + 5 * unit, widget_y + widget_h / 2 - 2 * unit, track_w, 4 * unit, 2 * unit,
       {90, 128, 128});
  const int period = 4 * _settings.fps;
  const int filled = static_cast<int>(track_w * (index % period + 1) / period);
  if (filled >= 4 * unit) {
    fill(margin + 5 * unit, widget_y + widget_h / 2 - 2 * unit, filled, 4 * unit, 2 * unit, white);
  }

  // App icons below it, as many rows as fit above the dock.
  const int dock_h = icon + 6 * unit;
  const int dock_y = h - dock_h - 4 * unit;
  int colour = 0;
  for (int y = widget_y + widget_h + 2 * gap; y + icon < dock_y - gap; y += icon + 3 * gap / 2) {
    for (int col = 0; col < 4; ++col) {
      fill(margin + col * (icon + gap), y, icon, icon, icon / 4,
           ICON_COLOURS[colour++ % std::size(ICON_COLOURS)]);
    }
  }
  // The dock with four icons.
  fill(3 * unit, dock_y, w - 6 * unit, dock_h, 8 * unit, glass);
  for (int col = 0; col < 4; ++col) {
    fill(margin + col * (icon + gap), dock_y + 3 * unit, icon, icon, icon / 4,
         ICON_COLOURS[(col + 5) % std::size(ICON_COLOURS)]);
  }
}

AccessUnit Synth::next() {
  // With zero latency every picture gives its packet at once; a few more tries cover an
  // encoder that holds one back anyway.
  for (int attempt = 0; attempt < 8; ++attempt) {
    check(av_frame_make_writable(_frame.get()), "frame");
    if (_settings.look == Look::home) {
      draw_home(_index);
    } else {
      draw(_index);
    }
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
