#pragma once

// The phone's sound as the USB source reads it from the helper, and the tap a recorder sets
// to receive it.

#include <cstdint>
#include <span>

#include "orvella/base/clock.h"

namespace orvella::audio {

inline constexpr int SAMPLE_RATE = 48000;
inline constexpr int CHANNELS = 2;

// Receives every block of sound the source reads: interleaved signed 16-bit samples,
// SAMPLE_RATE, CHANNELS. Called on the source's audio reader thread; `pcm` lives only during
// the call. `arrival` is mono_now() when the block was read: the clock of the video units'
// taps, so a recorder puts both on one time line. Must not block (copy and return).
class PcmTap {
 public:
  virtual ~PcmTap() = default;
  virtual void on_pcm(std::span<const std::int16_t> pcm, MonoTime arrival) = 0;
};

}  // namespace orvella::audio
