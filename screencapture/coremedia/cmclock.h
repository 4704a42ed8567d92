#pragma once

// The host clock that answers the device's TIME requests, and the skew of two clocks.

#include <cstdint>

#include "orvella/base/clock.h"
#include "screencapture/coremedia/cmtime.h"

namespace screencapture::coremedia {

constexpr std::uint32_t NanoSecondScale = 1000000000;

// Read-only after creation, so GetTime may be called from any thread.
struct CMClock {
  std::uint64_t ID = 0;  // the reference the device uses to name this clock
  std::uint32_t TimeScale = NanoSecondScale;
  double factor = 1.0;  // elapsed nanoseconds to ticks when TimeScale is not nanoseconds
  orvella::MonoTime startTime{};
  orvella::ClockFn now = orvella::mono_now;  // injectable so tests drive time

  // Ticks since creation, scale TimeScale, flags KCMTimeFlagsHasBeenRounded, epoch 0.
  CMTime GetTime() const;
  std::uint64_t calcValue(std::uint64_t elapsedNanos) const;
};

// A nanosecond clock that starts now; `now` is the monotonic clock to read.
CMClock NewCMClockWithHostTime(std::uint64_t clockID, orvella::ClockFn now = orvella::mono_now);

// How many ticks of clock 2's scale pass on clock 1 while one second passes on clock 2; the
// scales come from the start times. Equals clock 2's scale when both run at the same rate.
// No advance on clock 2 yields the floating-point result of dividing by zero.
double CalculateSkew(const CMTime& startTimeClock1, const CMTime& endTimeClock1,
                     const CMTime& startTimeClock2, const CMTime& endTimeClock2);

}  // namespace screencapture::coremedia
