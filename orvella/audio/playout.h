#pragma once

// Playout, the jitter buffer between the phone's sound as it arrives and the sound card that
// plays it. The phone's 48 kHz and the sound card's 48 kHz come from two crystals that never
// agree exactly (a few hundred ppm apart): a buffer fed by one and drained by the other would
// slowly run dry or overflow, and the sound would drift away from the pictures. Playout holds
// the sound queued ahead of the loudspeaker (its own buffer plus what the sound card still
// holds) near a target by resampling very slightly: the rate changes by at most a thousandth,
// far below what an ear hears as pitch, and never by dropping or repeating samples. Only a
// stream that starts, stalls or bursts far beyond the target is cut back to it at once.
//
// One producer thread pushes, one consumer thread pulls; any thread sets the gain and reads
// the figures. Nothing blocks longer than a copy under a short lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "orvella/audio/pcm.h"
#include "orvella/base/clock.h"

namespace orvella::audio {

struct PlayoutOptions {
  // Sound queued ahead of the loudspeaker, ours and the sound card's together: enough to ride
  // out the helper's bursts and a late wake-up of the playback thread, short enough to keep
  // the sound with its pictures.
  Seconds target{0.05};
  // Queued beyond the target by more than this (the sound card stalled, or a burst arrived
  // after a pause), the oldest sound is dropped down to the target at once: catching up by
  // resampling would take minutes.
  Seconds overflow{0.12};
  // Most sound held; older sound is dropped first.
  Seconds capacity{1.0};
  // Largest departure of the resampling ratio from 1: a thousandth is 1.7 cents of pitch.
  double max_correction = 0.001;
  // The fill is averaged over about this long before the controller looks at it: sound
  // arrives in blocks and leaves in periods, so the raw fill saws by tens of milliseconds.
  Seconds smoothing{1.0};
  // The controller: correction = kp * error + ki * integral of the error (error in seconds).
  // Critically damped at these values; a 300 ppm offset between the clocks moves the fill by
  // about 2 ms before it is absorbed, within some 80 s.
  double kp = 0.1;     // per second
  double ki = 0.0025;  // per second squared
  Seconds ramp{0.01};  // a gain change takes this long, so a mute never clicks
};

struct PlayoutStats {
  double fill = 0;   // seconds queued ahead of the loudspeaker, averaged
  double ratio = 1;  // input frames consumed per frame played
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
  std::uint64_t underruns = 0;       // times the buffer ran dry while playing
  std::uint64_t dropped_frames = 0;  // cut at overflow or beyond capacity
};

class Playout {
 public:
  explicit Playout(PlayoutOptions options = {});

  // Producer: appends interleaved frames (CHANNELS samples each; a trailing partial frame is
  // ignored).
  void push(std::span<const std::int16_t> pcm);
  // Consumer: fills `out` (whole frames) with what plays next. `sink_queued` is how many
  // frames the sound card still holds ahead of these. Until the queue reaches the target
  // (at the start, after running dry), `out` is silence and nothing is consumed.
  void pull(std::span<std::int16_t> out, std::size_t sink_queued);
  // Drops everything queued: the next sound starts a new stream.
  void reset();

  // Linear gain, 0 silences; reached over `ramp`. Any thread.
  void set_gain(float gain) { _gain_target.store(gain, std::memory_order_relaxed); }
  // Frames in our own buffer, not counting the sound card's.
  std::size_t buffered() const;
  PlayoutStats stats() const;

 private:
  std::int16_t _at(std::size_t frame, int channel) const;  // _lock held; frame 0 is _hist
  void _advance(std::size_t frames);                       // _lock held; played
  void _drop(std::size_t frames);                          // _lock held; counted as dropped
  void _control(double total_s, double dt);                // _lock held

  const PlayoutOptions _options;
  const std::size_t _capacity;  // frames
  std::atomic<float> _gain_target{1.0f};

  mutable std::mutex _lock;
  std::vector<std::int16_t> _ring;    // guarded by _lock; _capacity frames, circular
  std::size_t _head = 0;              // guarded by _lock; first queued frame
  std::size_t _size = 0;              // guarded by _lock; frames queued
  std::int16_t _hist[CHANNELS] = {};  // guarded by _lock; the frame played just before _head
  double _pos = 0;                    // guarded by _lock; read position past _head, [0, 1)
  bool _playing = false;              // guarded by _lock; primed and not run dry since
  double _fill = 0;                   // guarded by _lock; averaged queue, seconds
  double _integral = 0;               // guarded by _lock; of the error, seconds * seconds
  double _ratio = 1;                  // guarded by _lock
  float _gain = 1.0f;                 // consumer only
  std::vector<double> _scratch;       // consumer only
  PlayoutStats _stats;                // guarded by _lock (fill and ratio copied on read)
};

}  // namespace orvella::audio
