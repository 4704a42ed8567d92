#include "orvella/record/frame_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvella/decoder/ffmpeg.h"
#include "orvella/record/mp4_writer.h"
#include "orvella/record/sound_track.h"
#include "orvella/sys/thread_name.h"

namespace orvella::record {
namespace {

using decoder::error_text;

// libx264 and the file it feeds, and the sound beside it when there is some. Lives on the
// encoder's thread alone.
class Encoder {
 public:
  // The file's time 0 is `start`, the first picture's capture time.
  Encoder(const FrameEncoderOptions& o, SoundTrack* sound, MonoTime start)
      : _o(o), _sound(sound), _start(start) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) throw WriteError("libx264 is not available");
    _ctx.reset(avcodec_alloc_context3(codec));
    _frame.reset(av_frame_alloc());
    _pkt.reset(av_packet_alloc());
    if (!_ctx || !_frame || !_pkt) throw WriteError("out of memory");
    _ctx->width = o.width;
    _ctx->height = o.height;
    _ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    _ctx->time_base = AVRational{1, TIMESCALE};
    _ctx->framerate = AVRational{o.fps, 1};
    _ctx->gop_size = 2 * o.fps;
    _ctx->max_b_frames = 0;
    // One thread: the GUI and the decoder need the other core more than the file needs speed;
    // a picture that arrives while this one is encoded is dropped instead.
    _ctx->thread_count = 1;
    // The parameter sets go into the file's header as well as before each IDR.
    _ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(_ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(_ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(_ctx->priv_data, "crf", "23", 0);
    int ret = avcodec_open2(_ctx.get(), codec, nullptr);
    if (ret < 0) throw WriteError("libx264: " + error_text(ret));
    _frame->format = AV_PIX_FMT_YUV420P;
    _frame->width = o.width;
    _frame->height = o.height;
    ret = av_frame_get_buffer(_frame.get(), 0);
    if (ret < 0) throw WriteError(error_text(ret));
    TrackInfo track;
    track.width = o.width;
    track.height = o.height;
    track.parameter_sets.assign(_ctx->extradata, _ctx->extradata + _ctx->extradata_size);
    if (_sound != nullptr) {
      const SoundTrackInfo with = _sound->begin(start);
      _writer = std::make_unique<Mp4Writer>(o.path, track, &with);
    } else {
      _writer = std::make_unique<Mp4Writer>(o.path, track);
    }
  }

  const std::filesystem::path& path() const { return _o.path; }
  std::int64_t frames() const { return _writer->frames(); }

  // `last`: no picture follows.
  void encode(const BgraPicture& p, bool last) {
    _last = last;
    std::int64_t pts =
        std::chrono::duration_cast<std::chrono::microseconds>(p.when - _start).count() * TIMESCALE /
        1000000;
    if (pts <= _last_pts) pts = _last_pts + 1;
    _last_pts = pts;
    int ret = av_frame_make_writable(_frame.get());
    if (ret < 0) throw WriteError(error_text(ret));
    // Reuses the converter while the pictures keep their size.
    SwsContext* sws = sws_getCachedContext(_sws.release(), p.width, p.height, AV_PIX_FMT_BGRA,
                                           _o.width, _o.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                           nullptr, nullptr, nullptr);
    _sws.reset(sws);
    if (!_sws) throw WriteError("no converter from BGRA");
    const std::uint8_t* src[1] = {p.data};
    const int src_stride[1] = {p.stride};
    sws_scale(_sws.get(), src, src_stride, 0, p.height, _frame->data, _frame->linesize);
    _frame->pts = pts;
    send(_frame.get());
    _newest = p.when;
    if (_sound != nullptr) _sound->write_until(*_writer, p.when);
  }

  // More sound has arrived: it goes in up to the newest picture.
  void sound_arrived() {
    if (_sound != nullptr) _sound->write_until(*_writer, _newest);
  }

  void finish() {
    send(nullptr);  // drains the encoder
    if (_sound != nullptr) {
      // The sound ends where the pictures do.
      const auto end = std::chrono::microseconds(_writer->video_end() * 1000000 / TIMESCALE);
      _sound->finish(*_writer, _start + end);
    }
    _writer->finish();
  }

 private:
  void send(AVFrame* frame) {
    int ret = avcodec_send_frame(_ctx.get(), frame);
    if (ret < 0) throw WriteError("libx264: " + error_text(ret));
    for (;;) {
      ret = avcodec_receive_packet(_ctx.get(), _pkt.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
      if (ret < 0) throw WriteError("libx264: " + error_text(ret));
      const bool key = (_pkt->flags & AV_PKT_FLAG_KEY) != 0;
      const std::int64_t pts = _pkt->pts;
      const std::span<const std::uint8_t> bytes(_pkt->data, static_cast<std::size_t>(_pkt->size));
      try {
        // A picture lasts until the next; the last one a frame period, so that the file is as
        // long as the recording.
        _writer->write(bytes, pts, key, _last ? TIMESCALE / std::max(1, _o.fps) : 0);
      } catch (...) {
        av_packet_unref(_pkt.get());
        throw;
      }
      av_packet_unref(_pkt.get());
    }
  }

  const FrameEncoderOptions& _o;
  decoder::CodecContextPtr _ctx;
  decoder::FramePtr _frame;
  decoder::PacketPtr _pkt;
  decoder::SwsPtr _sws;
  SoundTrack* _sound;
  std::unique_ptr<Mp4Writer> _writer;
  const MonoTime _start;
  MonoTime _newest;
  std::int64_t _last_pts = -1;
  bool _last = false;
};

}  // namespace

struct SoundBlock {
  std::vector<std::int16_t> pcm;
  MonoTime arrival;
  bool after_loss;  // blocks before it were dropped
};

struct FrameEncoder::State final : audio::PcmTap {
  explicit State(FrameEncoderOptions o) : options(std::move(o)) {}
  const FrameEncoderOptions options;

  mutable std::mutex lock;
  std::condition_variable wake, ended;
  std::optional<BgraPicture> waiting;  // guarded by lock
  bool busy = false;                   // guarded by lock: a picture is being encoded
  bool stopping = false;               // guarded by lock
  bool finished = false;               // guarded by lock: the thread has ended
  std::deque<SoundBlock> sound_queue;  // guarded by lock
  std::size_t sound_bytes = 0;         // guarded by lock
  bool lost_sound = false;             // guarded by lock: the last block offered was dropped
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> encoded{0};

  void on_pcm(std::span<const std::int16_t> pcm, MonoTime arrival) override {
    if (!options.sound || pcm.empty()) return;
    {
      std::lock_guard g(lock);
      if (stopping) return;
      if (sound_bytes + pcm.size_bytes() > options.max_queued_sound_bytes) {
        lost_sound = true;
        return;
      }
      sound_bytes += pcm.size_bytes();
      sound_queue.push_back(
          SoundBlock{{pcm.begin(), pcm.end()}, arrival, std::exchange(lost_sound, false)});
    }
    wake.notify_one();
  }

  void report(RecorderEvent e) {
    if (options.on_event) options.on_event(e);
  }

  void run() {
    sys::set_thread_name("shown-rec");
    SoundTrack sound;  // outlives `enc`, which writes it
    std::unique_ptr<Encoder> enc;
    bool failed = false;
    for (;;) {
      std::optional<BgraPicture> pic;
      std::deque<SoundBlock> blocks;
      bool stop_now = false;
      {
        std::unique_lock g(lock);
        wake.wait_for(g, std::chrono::milliseconds(250),
                      [&] { return stopping || waiting.has_value() || !sound_queue.empty(); });
        pic = std::exchange(waiting, std::nullopt);
        busy = pic.has_value();
        stop_now = stopping;
        blocks.swap(sound_queue);
        sound_bytes = 0;
      }
      if (pic && (pic->width <= 0 || pic->height <= 0 || pic->data == nullptr)) pic.reset();
      for (const SoundBlock& b : blocks) sound.add(b.pcm, b.arrival, b.after_loss);
      if (enc && !blocks.empty()) {
        try {
          enc->sound_arrived();
        } catch (const WriteError& e) {
          failed = true;
          enc.reset();
          report({RecorderEvent::Kind::failed, options.path, 0, e.what()});
        }
      }
      if (pic && !failed) {
        try {
          if (!enc) {
            enc = std::make_unique<Encoder>(options, options.sound ? &sound : nullptr, pic->when);
            report({RecorderEvent::Kind::file_started, options.path, 0, {}});
          }
          enc->encode(*pic, stop_now);
          encoded.fetch_add(1);
        } catch (const WriteError& e) {
          failed = true;
          enc.reset();  // the file ends at its last whole fragment
          report({RecorderEvent::Kind::failed, options.path, 0, e.what()});
        }
      }
      pic.reset();  // lets go of the picture's bytes before the next wait
      {
        std::lock_guard g(lock);
        busy = false;
      }
      if (stop_now) break;
    }
    if (enc) {
      try {
        enc->finish();
        report({RecorderEvent::Kind::file_finished, options.path, enc->frames(), {}});
      } catch (const WriteError& e) {
        report({RecorderEvent::Kind::failed, options.path, 0, e.what()});
      }
    }
    {
      std::lock_guard g(lock);
      finished = true;
    }
    ended.notify_all();
  }
};

FrameEncoder::FrameEncoder(FrameEncoderOptions options)
    : _s(std::make_shared<State>(std::move(options))) {
  std::thread([s = _s] { s->run(); }).detach();
}

FrameEncoder::~FrameEncoder() {
  stop();
}

bool FrameEncoder::ready() const {
  std::lock_guard g(_s->lock);
  return !_s->waiting && !_s->busy && !_s->stopping;
}

void FrameEncoder::offer(BgraPicture picture) {
  std::optional<BgraPicture> replaced;  // released outside the lock
  {
    std::lock_guard g(_s->lock);
    if (_s->stopping) return;
    if (_s->waiting) {
      _s->dropped.fetch_add(1);
      replaced = std::move(_s->waiting);
    }
    _s->waiting = std::move(picture);
  }
  _s->wake.notify_one();
}

void FrameEncoder::stop_with(BgraPicture last, Seconds limit) {
  std::optional<BgraPicture> replaced;  // released outside the lock
  {
    // One step, so the thread takes `last` knowing it is the last.
    std::lock_guard g(_s->lock);
    if (!_s->stopping) {
      if (_s->waiting) {
        _s->dropped.fetch_add(1);
        replaced = std::move(_s->waiting);
      }
      _s->waiting = std::move(last);
      _s->stopping = true;
    }
  }
  stop(limit);
}

void FrameEncoder::stop(Seconds limit) {
  std::unique_lock g(_s->lock);
  _s->stopping = true;
  _s->wake.notify_one();
  _s->ended.wait_for(g, limit, [&] { return _s->finished; });
}

std::shared_ptr<audio::PcmTap> FrameEncoder::pcm_tap() const {
  return _s;
}

std::uint64_t FrameEncoder::dropped() const {
  return _s->dropped.load();
}
std::uint64_t FrameEncoder::encoded() const {
  return _s->encoded.load();
}

}  // namespace orvella::record
