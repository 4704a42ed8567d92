#include "orvella/record/sound_track.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "orvella/audio/pcm.h"
#include "orvella/decoder/ffmpeg.h"

namespace orvella::record {
namespace {

using decoder::error_text;

constexpr int RATE = audio::SAMPLE_RATE;
constexpr int CHANNELS = audio::CHANNELS;
constexpr int BIT_RATE = 160000;

MonoClock::duration samples_duration(std::int64_t n) {
  return std::chrono::duration_cast<MonoClock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / RATE));
}

}  // namespace

// FFmpeg's AAC encoder for one file and the frame it fills.
struct SoundTrack::Encoder {
  decoder::CodecContextPtr ctx;
  decoder::FramePtr frame;
  decoder::PacketPtr pkt;
  int fill = 0;               // samples per channel in `frame`
  std::int64_t next_pts = 0;  // of the frame being filled
};

SoundTrack::SoundTrack(Seconds max_pending) : _max_pending(max_pending) {}

SoundTrack::~SoundTrack() = default;

void SoundTrack::add(std::span<const std::int16_t> pcm, MonoTime arrival, bool after_loss) {
  if (after_loss) _odd.reset();
  std::vector<std::int16_t> samples;
  samples.reserve(pcm.size() + 1);
  if (_odd) samples.push_back(*_odd);
  _odd.reset();
  samples.insert(samples.end(), pcm.begin(), pcm.end());
  // A reader may cut the byte stream anywhere; a sample without its partner waits for it.
  if (samples.size() % CHANNELS != 0) {
    _odd = samples.back();
    samples.pop_back();
  }
  const auto frames = static_cast<std::int64_t>(samples.size() / CHANNELS);
  if (frames == 0) return;

  // The block's last sample was read at `arrival`, so its first was heard a block earlier.
  const MonoTime heard = arrival - samples_duration(frames);
  const MonoTime expected = _anchor ? *_anchor + samples_duration(_since_anchor) : MonoTime{};
  if (!_anchor || after_loss || heard - expected > ticks(DRIFT_LIMIT) ||
      expected - heard > ticks(DRIFT_LIMIT)) {
    _anchor = heard;
    _since_anchor = 0;
  }
  _pending.push_back(Block{*_anchor + samples_duration(_since_anchor), std::move(samples), 0});
  _since_anchor += frames;

  // Sound nobody has taken for a long while (no file yet, or pictures stalled) is let go.
  while (!_pending.empty() && _pending.front().start < arrival - ticks(_max_pending)) {
    _pending.pop_front();
  }
}

SoundTrackInfo SoundTrack::begin(MonoTime start) {
  auto enc = std::make_unique<Encoder>();
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) throw WriteError("the AAC encoder is not available");
  enc->ctx.reset(avcodec_alloc_context3(codec));
  enc->frame.reset(av_frame_alloc());
  enc->pkt.reset(av_packet_alloc());
  if (!enc->ctx || !enc->frame || !enc->pkt) throw WriteError("out of memory");
  AVCodecContext* c = enc->ctx.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = RATE;
  av_channel_layout_default(&c->ch_layout, CHANNELS);
  c->bit_rate = BIT_RATE;
  c->time_base = AVRational{1, RATE};
  // The AudioSpecificConfig goes into the file's header.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // A single thread, like the picture encoder: the other core belongs to the GUI and decoder.
  c->thread_count = 1;
  int ret = avcodec_open2(c, codec, nullptr);
  if (ret < 0) throw WriteError("aac: " + error_text(ret));
  AVFrame* f = enc->frame.get();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = RATE;
  f->nb_samples = c->frame_size;
  ret = av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
  if (ret < 0) throw WriteError(error_text(ret));
  ret = av_frame_get_buffer(f, 0);
  if (ret < 0) throw WriteError(error_text(ret));

  SoundTrackInfo info;
  info.sample_rate = RATE;
  info.channels = CHANNELS;
  info.frame_size = c->frame_size;
  info.bit_rate = BIT_RATE;
  info.config.assign(c->extradata, c->extradata + c->extradata_size);
  _enc = std::move(enc);
  _file_start = start;
  _written = 0;
  return info;
}

std::int64_t SoundTrack::index_of(MonoTime t) const {
  const std::chrono::duration<double> d = t - _file_start;
  return std::llround(d.count() * RATE);
}

void SoundTrack::write_until(Mp4Writer& writer, MonoTime until) {
  if (!_enc) return;
  write_to(writer, index_of(until), index_of(until - ticks(LATE_LIMIT)));
}

void SoundTrack::finish(Mp4Writer& writer, MonoTime end) {
  if (!_enc) return;
  const std::int64_t limit = index_of(end);
  write_to(writer, limit, limit);
  send(writer, true);
  drain(writer);
  _enc.reset();
}

void SoundTrack::write_to(Mp4Writer& writer, std::int64_t limit, std::int64_t silence_until) {
  while (!_pending.empty() && _written < limit) {
    Block& b = _pending.front();
    const auto frames = static_cast<std::int64_t>(b.pcm.size() / CHANNELS);
    const std::int64_t at = index_of(b.start) + static_cast<std::int64_t>(b.used);
    const std::int64_t left = frames - static_cast<std::int64_t>(b.used);
    if (at + left <= _written) {  // wholly in the past: before the file, or overlapped
      _pending.pop_front();
      continue;
    }
    if (at < _written) {  // partly in the past
      b.used += static_cast<std::size_t>(_written - at);
      continue;
    }
    if (at > _written) {  // a hole before it
      put_silence(writer, std::min(at, limit) - _written);
      continue;
    }
    const std::int64_t n = std::min(left, limit - _written);
    put(writer, b.pcm.data() + b.used * CHANNELS, n);
    b.used += static_cast<std::size_t>(n);
    if (b.used * CHANNELS >= b.pcm.size()) _pending.pop_front();
  }
  // Whatever is missing for too long now is silence; a block arriving later for that time
  // finds it already written and is dropped.
  if (_written < std::min(limit, silence_until)) {
    put_silence(writer, std::min(limit, silence_until) - _written);
  }
}

void SoundTrack::put(Mp4Writer& writer, const std::int16_t* pcm, std::int64_t count) {
  Encoder& e = *_enc;
  const int size = e.ctx->frame_size;
  while (count > 0) {
    if (e.fill == 0) {
      // The encoder may still hold the last frame's buffers.
      const int ret = av_frame_make_writable(e.frame.get());
      if (ret < 0) throw WriteError(error_text(ret));
    }
    const int n = static_cast<int>(std::min<std::int64_t>(count, size - e.fill));
    auto* left = reinterpret_cast<float*>(e.frame->data[0]) + e.fill;
    auto* right = reinterpret_cast<float*>(e.frame->data[1]) + e.fill;
    for (int i = 0; i < n; ++i) {
      left[i] = pcm ? static_cast<float>(pcm[2 * i]) / 32768.0f : 0.0f;
      right[i] = pcm ? static_cast<float>(pcm[2 * i + 1]) / 32768.0f : 0.0f;
    }
    if (pcm) pcm += static_cast<std::ptrdiff_t>(n) * CHANNELS;
    e.fill += n;
    count -= n;
    _written += n;
    if (e.fill == size) send(writer, false);
  }
}

void SoundTrack::put_silence(Mp4Writer& writer, std::int64_t count) {
  put(writer, nullptr, count);
}

// Hands the frame being filled to the encoder (a short one only as the last) and writes what
// comes out.
void SoundTrack::send(Mp4Writer& writer, bool last) {
  Encoder& e = *_enc;
  if (e.fill == e.ctx->frame_size || (last && e.fill > 0)) {
    e.frame->nb_samples = e.fill;
    e.frame->pts = e.next_pts;
    const int ret = avcodec_send_frame(e.ctx.get(), e.frame.get());
    e.next_pts += e.fill;
    e.fill = 0;
    e.frame->nb_samples = e.ctx->frame_size;
    if (ret < 0) throw WriteError("aac: " + error_text(ret));
    drain(writer);
  }
  if (last) {
    const int ret = avcodec_send_frame(e.ctx.get(), nullptr);
    if (ret < 0) throw WriteError("aac: " + error_text(ret));
  }
}

void SoundTrack::drain(Mp4Writer& writer) {
  Encoder& e = *_enc;
  for (;;) {
    const int ret = avcodec_receive_packet(e.ctx.get(), e.pkt.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
    if (ret < 0) throw WriteError("aac: " + error_text(ret));
    try {
      writer.write_sound(std::span(e.pkt->data, static_cast<std::size_t>(e.pkt->size)), e.pkt->pts,
                         e.pkt->duration);
    } catch (...) {
      av_packet_unref(e.pkt.get());
      throw;
    }
    av_packet_unref(e.pkt.get());
  }
}

}  // namespace orvella::record
