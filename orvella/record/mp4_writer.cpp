/*
 * Wraps libavformat's mp4 muxer around one H.264 stream and an optional AAC stream. The
 * constructor builds a Context, opens the file and writes a fragmented header at once. write() and
 * write_sound() copy each unit into one reused packet and hand it to av_write_frame; finish()
 * writes the trailer and closes the file. The trailer_due flag keeps the order: writes throw once
 * finish() has run, finish() acts only once, and the destructor calls it.
 */
#include "orvella/record/mp4_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <string>

#include "orvella/decoder/ffmpeg.h"

namespace orvella::record {
namespace {

using decoder::error_text;

// av_dict_free takes a pointer to the pointer, so the deleter frees through its own copy.
struct DictDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

}  // namespace

// Owns the muxer and its file; closing the file is the destructor's job, whatever happened.
struct Mp4Writer::Context {
  AVFormatContext* fmt = nullptr;
  AVStream* stream = nullptr;
  AVStream* sound = nullptr;    // the AAC track, when there is one
  AVRational sound_unit{1, 1};  // one sample
  decoder::PacketPtr pkt{av_packet_alloc()};
  // Set only after the header is written in full, so write and finish refuse a half-built file.
  bool trailer_due = false;

  // Runs even when the Mp4Writer constructor throws, since _ctx is already built; it frees
  // whatever was allocated up to that point.
  ~Context() {
    if (fmt == nullptr) return;
    if (fmt->pb != nullptr) avio_closep(&fmt->pb);
    avformat_free_context(fmt);
  }

  // The muxer reports some write failures only through the I/O context.
  void check(int ret, const char* what) {
    // A call can return success while an earlier buffered write has set pb->error; that error then
    // takes its place. check(0, ...) reads only that flag.
    if (ret >= 0 && fmt->pb != nullptr && fmt->pb->error < 0) ret = fmt->pb->error;
    if (ret < 0) throw WriteError(std::string(what) + ": " + error_text(ret));
  }
};

Mp4Writer::Mp4Writer(const std::filesystem::path& path, const TrackInfo& track,
                     const SoundTrackInfo* sound)
    : _path(path), _ctx(std::make_unique<Context>()) {
  if (!_ctx->pkt) throw WriteError("out of memory");
  Context& c = *_ctx;
  int ret = avformat_alloc_output_context2(&c.fmt, nullptr, "mp4", nullptr);
  if (ret < 0 || c.fmt == nullptr) throw WriteError("mp4 muxer: " + error_text(ret));
  // Each packet's bytes reach the file as soon as the muxer lets go of them (a whole fragment
  // at a time), so a crash loses at most the fragment being built.
  c.fmt->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  c.stream = avformat_new_stream(c.fmt, nullptr);
  if (c.stream == nullptr) throw WriteError("out of memory");
  c.stream->time_base = AVRational{1, TIMESCALE};
  AVCodecParameters* par = c.stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = track.width;
  par->height = track.height;
  par->format = AV_PIX_FMT_YUV420P;
  // The extradata gets AV_INPUT_BUFFER_PADDING_SIZE extra bytes, which av_mallocz zeroes; the
  // codec parameters own the copy from here on.
  if (!track.parameter_sets.empty()) {
    par->extradata = static_cast<std::uint8_t*>(
        av_mallocz(track.parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw WriteError("out of memory");
    std::memcpy(par->extradata, track.parameter_sets.data(), track.parameter_sets.size());
    par->extradata_size = static_cast<int>(track.parameter_sets.size());
  }
  // 360 and -360 count as no turn, like 0, and add no matrix.
  if (track.rotation % 360 != 0) {
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(c.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
    if (matrix == nullptr) throw WriteError("out of memory");
    // Players turn the picture clockwise by this angle before showing it.
    av_display_rotation_set(matrix, static_cast<double>(track.rotation));
  }

  if (sound != nullptr) {
    c.sound = avformat_new_stream(c.fmt, nullptr);
    if (c.sound == nullptr) throw WriteError("out of memory");
    // With 48000 Hz, one tick is one sample, so a 1024-sample frame lasts 1024 ticks.
    c.sound_unit = AVRational{1, sound->sample_rate};
    c.sound->time_base = c.sound_unit;
    AVCodecParameters* a = c.sound->codecpar;
    a->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codec_id = AV_CODEC_ID_AAC;
    a->sample_rate = sound->sample_rate;
    av_channel_layout_default(&a->ch_layout, sound->channels);
    a->frame_size = sound->frame_size;
    a->bit_rate = sound->bit_rate;
    a->format = AV_SAMPLE_FMT_FLTP;
    if (!sound->config.empty()) {
      a->extradata = static_cast<std::uint8_t*>(
          av_mallocz(sound->config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (a->extradata == nullptr) throw WriteError("out of memory");
      std::memcpy(a->extradata, sound->config.data(), sound->config.size());
      a->extradata_size = static_cast<int>(sound->config.size());
    }
  }

  // Opened after the streams are set up; if this fails, the Context destructor frees fmt with pb
  // still null.
  ret = avio_open(&c.fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (ret < 0) throw WriteError(error_text(ret));

  AVDictionary* raw_opts = nullptr;
  // empty_moov writes a moov without samples. frag_duration of 1000000 microseconds cuts a
  // fragment about every second.
  av_dict_set(&raw_opts, "movflags", "empty_moov+delay_moov+default_base_moof+separate_moof", 0);
  av_dict_set(&raw_opts, "frag_duration", "1000000", 0);  // microseconds
  std::unique_ptr<AVDictionary, DictDeleter> opts(raw_opts);
  // write_header may replace the dictionary with the entries it did not use, so ownership goes out
  // raw and comes back for freeing.
  raw_opts = opts.release();
  ret = avformat_write_header(c.fmt, &raw_opts);
  opts.reset(raw_opts);
  c.check(ret, "header");
  // The header reaches the disk before any fragment; the second check catches an error the flush
  // left in pb.
  avio_flush(c.fmt->pb);
  c.check(0, "header");
  c.trailer_due = true;
}

Mp4Writer::~Mp4Writer() {
  try {
    finish();
  } catch (const WriteError&) {
    // Already reported by whoever wrote the failing packet; the fragments before it stand.
  }
}

void Mp4Writer::write(std::span<const std::uint8_t> au, std::int64_t pts, bool key,
                      std::int64_t duration) {
  Context& c = *_ctx;
  if (!c.trailer_due) throw WriteError("file already finished");
  // For example, with a last pts of 3000, a given 3000 becomes 3001.
  if (pts <= _last_pts) pts = _last_pts + 1;
  AVPacket* pkt = c.pkt.get();
  int ret = av_new_packet(pkt, static_cast<int>(au.size()));
  if (ret < 0) throw WriteError(error_text(ret));
  std::memcpy(pkt->data, au.data(), au.size());
  pkt->stream_index = 0;
  // write_header may change the stream's time base, so the tick count is rescaled. dts equals pts,
  // so units must arrive in display order.
  pkt->pts = pkt->dts = av_rescale_q(pts, AVRational{1, TIMESCALE}, c.stream->time_base);
  if (key) pkt->flags |= AV_PKT_FLAG_KEY;
  if (duration > 0) {
    pkt->duration = duration;
  } else if (_last_pts >= 0) {
    // For example, previous 3000 and now 4500 give 1500. The first unit without a duration keeps
    // the packet's default.
    pkt->duration = pts - _last_pts;
  }
  // Saved before unref resets the packet's fields.
  const std::int64_t written_duration = pkt->duration;
  ret = av_write_frame(c.fmt, pkt);
  av_packet_unref(pkt);
  c.check(ret, "write");
  // Updated only after a successful write, so video_end() covers only what reached the muxer.
  _last_pts = pts;
  _last_duration = written_duration;
  ++_frames;
}

void Mp4Writer::write_sound(std::span<const std::uint8_t> frame, std::int64_t pts,
                            std::int64_t duration) {
  Context& c = *_ctx;
  if (!c.trailer_due) throw WriteError("file already finished");
  if (c.sound == nullptr) throw WriteError("the file has no sound track");
  AVPacket* pkt = c.pkt.get();
  int ret = av_new_packet(pkt, static_cast<int>(frame.size()));
  if (ret < 0) throw WriteError(error_text(ret));
  std::memcpy(pkt->data, frame.data(), frame.size());
  pkt->stream_index = c.sound->index;
  // The muxer may have chosen another time base than the one asked for.
  pkt->pts = pkt->dts = av_rescale_q(pts, c.sound_unit, c.sound->time_base);
  pkt->duration = av_rescale_q(duration, c.sound_unit, c.sound->time_base);
  pkt->flags |= AV_PKT_FLAG_KEY;
  ret = av_write_frame(c.fmt, pkt);
  av_packet_unref(pkt);
  c.check(ret, "write");
}

void Mp4Writer::finish() {
  Context& c = *_ctx;
  // Cleared before the trailer is written, so a throwing finish() is not retried by the
  // destructor.
  if (!c.trailer_due) return;
  c.trailer_due = false;
  const int ret = av_write_trailer(c.fmt);
  int close_ret = 0;
  if (c.fmt->pb != nullptr) {
    avio_flush(c.fmt->pb);
    // Read before avio_closep frees the I/O context; it outranks the close's own result.
    const int pb_err = c.fmt->pb->error;
    close_ret = avio_closep(&c.fmt->pb);
    if (pb_err < 0) close_ret = pb_err;
  }
  // A trailer failure is reported ahead of a close failure, but both happen after the file is
  // closed.
  if (ret < 0) throw WriteError("finish: " + error_text(ret));
  if (close_ret < 0) throw WriteError("finish: " + error_text(close_ret));
}

}  // namespace orvella::record
