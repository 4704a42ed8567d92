#pragma once

// SoundTrack, the sound of a recording: the PCM blocks the source read, placed on the
// monotonic clock the pictures' timestamps use, and encoded with FFmpeg's own AAC encoder into
// each file in turn. It lives on one recorder's thread.
//
// A block comes with the time it was read, which lags the sound's own time by the block's
// length plus some jitter. The track keeps the sound continuous: each block follows the one
// before sample for sample, and the time line is anchored again only when a block strays more
// than DRIFT_LIMIT from where the samples say it belongs (blocks were lost, or the phone's
// clock has drifted from ours). A hole is then filled with silence, an overlap dropped, so
// the sound never runs away from the pictures.
//
// A file's sound starts at the file's time 0 and ends where its pictures end; sound from
// before or after belongs to no file (or to the next).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/record/mp4_writer.h"

namespace orvella::record {

class SoundTrack {
 public:
  // How far a block may stray from the time its samples give it before the time line is
  // anchored on it again.
  static constexpr Seconds DRIFT_LIMIT{0.04};
  // How long the sound may be missing (a stalled or silent source) before silence stands in,
  // so that a file keeps its sound beside its pictures.
  static constexpr Seconds LATE_LIMIT{0.5};

  // Keeps at most `max_pending` of sound waiting for pictures; older sound is let go.
  explicit SoundTrack(Seconds max_pending = Seconds(5.0));
  ~SoundTrack();
  SoundTrack(const SoundTrack&) = delete;
  SoundTrack& operator=(const SoundTrack&) = delete;

  // A block of interleaved 16-bit samples (audio::SAMPLE_RATE, audio::CHANNELS) read at
  // `arrival`. `after_loss`: blocks before this one were dropped.
  void add(std::span<const std::int16_t> pcm, MonoTime arrival, bool after_loss);

  // Opens an encoder for a file whose time 0 is `start`, and returns the track the file's
  // writer is to carry. Throws WriteError.
  SoundTrackInfo begin(MonoTime start);
  // Writes the file's sound up to `until` (the time of its newest picture): what has arrived
  // by then, and silence where sound has been missing for longer than LATE_LIMIT. Throws
  // WriteError.
  void write_until(Mp4Writer& writer, MonoTime until);
  // Ends the file's sound at `end`, where its pictures end: writes the rest, with silence where
  // nothing arrived, and the encoder's last frames. Throws WriteError.
  void finish(Mp4Writer& writer, MonoTime end);

  // The current file's sound is written up to `t`.
  bool complete_until(MonoTime t) const { return _written >= index_of(t); }

 private:
  struct Block {
    MonoTime start;  // the time of its first sample
    std::vector<std::int16_t> pcm;
    std::size_t used = 0;  // samples per channel already taken
  };
  struct Encoder;

  // The file's sample index for a time.
  std::int64_t index_of(MonoTime t) const;
  void write_to(Mp4Writer& writer, std::int64_t limit, std::int64_t silence_until);
  void put(Mp4Writer& writer, const std::int16_t* pcm, std::int64_t count);
  void put_silence(Mp4Writer& writer, std::int64_t count);
  void send(Mp4Writer& writer, bool last);
  void drain(Mp4Writer& writer);

  const Seconds _max_pending;
  std::deque<Block> _pending;
  std::optional<std::int16_t> _odd;  // a sample left over from a block cut mid-frame
  // The time line: the sound's time at `_anchor` plus `_since_anchor` samples.
  std::optional<MonoTime> _anchor;
  std::int64_t _since_anchor = 0;

  std::unique_ptr<Encoder> _enc;  // the current file's, between begin() and finish()
  MonoTime _file_start{};
  std::int64_t _written = 0;
};

}  // namespace orvella::record
