/*
 * Checks CMClock, which reports nanoseconds elapsed since its creation (time scale 1e9) using an
 * injectable monotonic clock function. Also checks how it scales values for other time scales, and
 * CalculateSkew, which compares how far two clocks advanced over the same interval.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "screencapture/coremedia/cmclock.h"

namespace screencapture::coremedia {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // The time is shared, so the lambda returned by fn() sees every later change the test makes to
  // it.
  std::shared_ptr<orvella::MonoTime> t = std::make_shared<orvella::MonoTime>(1000s);
  orvella::ClockFn fn() const {
    return [t = t] { return *t; };
  }
};

TEST(CMClock, HostClockCountsNanosecondsSinceCreation) {
  FakeClock fake;
  CMClock clock = NewCMClockWithHostTime(0x7F00AA, fake.fn());
  EXPECT_EQ(clock.ID, 0x7F00AAu);
  // At creation the elapsed time is zero, at time scale 1e9, with flags 1 marking it as rounded.
  EXPECT_EQ(clock.GetTime(), (CMTime{0, 1000000000, 1, 0}));

  *fake.t += 1s + 250ns;
  CMTime t = clock.GetTime();
  EXPECT_EQ(t, (CMTime{1000000250, 1000000000, 1, 0}));
  EXPECT_EQ(t.String(), "CMTime{1000000250/1000000000, flags:KCMTimeFlagsHasBeenRounded, epoch:0}");
}

TEST(CMClock, TimeBeforeTheStartReadsAsZero) {
  FakeClock fake;
  CMClock clock = NewCMClockWithHostTime(1, fake.fn());
  *fake.t -= 5s;
  // Elapsed time stops at zero when the clock function goes backwards; it does not wrap as an
  // unsigned value.
  EXPECT_EQ(clock.GetTime().CMTimeValue, 0u);
}

TEST(CMClock, RealMonotonicClockAdvances) {
  CMClock clock = NewCMClockWithHostTime(1);
  CMTime a = clock.GetTime();
  CMTime b = clock.GetTime();
  EXPECT_LE(a.CMTimeValue, b.CMTimeValue);
}

TEST(CMClockCalcValue, ScalesOnlyForOtherTimeScales) {
  CMClock nanos;
  EXPECT_EQ(nanos.calcValue(123456789), 123456789u);
  CMClock audio;
  audio.TimeScale = 48000;
  // A default clock returns its input unchanged. With another TimeScale, the nanosecond count is
  // multiplied by factor.
  audio.factor = 48000.0 / 1e9;
  EXPECT_EQ(audio.calcValue(1000000000), 48000u);
  EXPECT_EQ(audio.calcValue(1999999), 95u);  // 95.99995 truncated toward zero
  audio.factor = -1;
  // A negative product comes out as zero.
  EXPECT_EQ(audio.calcValue(5), 0u);
}

TEST(CalculateSkew, ComparesTheRatesOfTwoClocks) {
  CMTime start1{5000, 1000000000, 1, 0};
  CMTime end1{5000 + 1000000000, 1000000000, 1, 0};
  CMTime start2{100, 48000, 1, 0};
  // Clock one advances 1e9 ticks at scale 1e9, which is one second. Clock two advancing 48000 at
  // 48000 gives a skew equal to its scale. Advancing only 47952 gives 48000 * 48000 / 47952, about
  // 48048.05.
  EXPECT_DOUBLE_EQ(CalculateSkew(start1, end1, start2, CMTime{100 + 48000, 48000, 1, 0}), 48000.0);
  EXPECT_NEAR(CalculateSkew(start1, end1, start2, CMTime{100 + 47952, 48000, 1, 0}), 48048.05,
              0.01);
}

TEST(CalculateSkew, DifferencesWrapAsUnsignedValues) {
  CMTime start1{UINT64_MAX, 1000000000, 1, 0};
  CMTime end1{999999999, 1000000000, 1, 0};  // one second later, modulo 2^64
  CMTime start2{UINT64_MAX - 47999, 48000, 1, 0};
  CMTime end2{0, 48000, 1, 0};
  // Both differences are taken modulo 2^64, which again gives 1e9 and 48000 ticks.
  EXPECT_DOUBLE_EQ(CalculateSkew(start1, end1, start2, end2), 48000.0);
}

TEST(CalculateSkew, NoAdvanceOnClockTwoIsAFloatingPointResult) {
  CMTime start{10, 48000, 1, 0};
  // When clock two does not advance, the division is by zero: a nonzero advance on clock one gives
  // infinity, and a zero advance gives NaN.
  EXPECT_TRUE(
      std::isinf(CalculateSkew(CMTime{0, 1000000000}, CMTime{5, 1000000000}, start, start)));
  EXPECT_TRUE(
      std::isnan(CalculateSkew(CMTime{0, 1000000000}, CMTime{0, 1000000000}, start, start)));
}

}  // namespace
}  // namespace screencapture::coremedia
