/*
 * Implements the host clock, which reports the time elapsed since its creation as a CMTime, and
 * the skew between two clocks measured over the same interval. The clock reads its injected time
 * source once at creation. Each GetTime reads the source again and converts the difference to
 * ticks of TimeScale.
 */
#include "screencapture/coremedia/cmclock.h"

#include <chrono>

namespace screencapture::coremedia {

CMClock NewCMClockWithHostTime(std::uint64_t clockID, orvella::ClockFn now) {
  CMClock clock;
  clock.ID = clockID;
  clock.TimeScale = NanoSecondScale;
  clock.factor = 1.0;
  clock.now = std::move(now);
  // This must come after now is moved in, because the source is called through the member.
  clock.startTime = clock.now();
  return clock;
}

CMTime CMClock::GetTime() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - startTime).count();
  // A monotonic clock never goes back; a stepped test clock might, and reads as no time.
  std::uint64_t nanos = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  return CMTime{calcValue(nanos), TimeScale, KCMTimeFlagsHasBeenRounded, 0};
}

std::uint64_t CMClock::calcValue(std::uint64_t elapsedNanos) const {
  // At nanosecond scale the elapsed count already is the tick count, so factor is not applied.
  if (TimeScale == NanoSecondScale) return elapsedNanos;
  double ticks = static_cast<double>(elapsedNanos) * factor;
  // Converting an out-of-range double is undefined; saturate instead.
  if (!(ticks > 0)) return 0;
  // The negated comparison above also sends NaN to 0. 2^64-1 as a double rounds up to 2^64, so >=
  // catches every value that would not fit.
  if (ticks >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ticks);
}

double CalculateSkew(const CMTime& startTimeClock1, const CMTime& endTimeClock1,
                     const CMTime& startTimeClock2, const CMTime& endTimeClock2) {
  // Unsigned subtraction: an end before its start wraps to a huge difference instead of going
  // negative.
  std::uint64_t timeDiffClock1 = endTimeClock1.CMTimeValue - startTimeClock1.CMTimeValue;
  std::uint64_t timeDiffClock2 = endTimeClock2.CMTimeValue - startTimeClock2.CMTimeValue;
  CMTime diffTime{timeDiffClock1, startTimeClock1.CMTimeScale, 0, 0};
  double scaledDiff = diffTime.GetTimeForScale(startTimeClock2);
  // Example: clock 1 at scale 1e9 advances 2e9 while clock 2 at scale 48000 advances 96000. 2e9
  // rescaled to 48000 is 96000, and 48000 * 96000 / 96000 gives 48000.
  return static_cast<double>(startTimeClock2.CMTimeScale) * scaledDiff /
         static_cast<double>(timeDiffClock2);
}

}  // namespace screencapture::coremedia
