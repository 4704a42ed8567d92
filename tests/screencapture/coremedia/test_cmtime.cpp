/*
 * Tests CMTime, a 24-byte record holding a 64-bit value, a 32-bit time scale, 32-bit flags and a
 * 64-bit epoch. Parsing reads exactly those bytes. Serialize writes them into a caller buffer and
 * reports lack of space as an error string. String names the whole flag word, and GetTimeForScale
 * re-expresses a value in another time scale.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "screencapture/coremedia/cmtime.h"
#include "tests/screencapture/builders.h"

namespace screencapture::coremedia {
namespace {

using sctest::Buf;

TEST(NewCMTimeFromBytes, ReadsTheFourFieldsAndIgnoresMore) {
  Buf bytes = sctest::cat({sctest::cmtime(0x1122334455667788, 48000, 1, 7), {0xFF, 0xFF}});
  auto r = NewCMTimeFromBytes(bytes);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value, (CMTime{0x1122334455667788, 48000, 1, 7}));
}

TEST(NewCMTimeFromBytes, ZeroBytesReadAsAValidZeroTime) {
  // All-zero bytes parse successfully, and flags 0 prints as Valid.
  auto r = NewCMTimeFromBytes(Buf(24, 0));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value, CMTime{});
  EXPECT_EQ(r.value.String(), "CMTime{0/0, flags:KCMTimeFlagsValid, epoch:0}");
}

TEST(NewCMTimeFromBytes, ShortInputIsAnEndOfDataError) {
  EXPECT_EQ(NewCMTimeFromBytes(Buf{}).err, "EOF");
  EXPECT_EQ(NewCMTimeFromBytes(Buf(23, 0)).err, "unexpected EOF");
}

TEST(CMTimeSerialize, NeedsTwentyFourBytes) {
  CMTime time{2000000, 1000000000, 1, 0};
  Buf small(23);
  // Serialize returns an empty string on success and an error message otherwise.
  EXPECT_EQ(time.Serialize(small), "serializing CMTime failed, not enough space in byte slice:23");
  Buf exact(24);
  EXPECT_EQ(time.Serialize(exact), "");
  EXPECT_EQ(exact, sctest::cmtime(2000000, 1000000000, 1, 0));
}

TEST(CMTimeString, NamesTheWholeFlagWord) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "KCMTimeFlagsValid"},
      {1, "KCMTimeFlagsHasBeenRounded"},
      {2, "KCMTimeFlagsPositiveInfinity"},
      {4, "KCMTimeFlagsNegativeInfinity"},
      {8, "KCMTimeFlagsIndefinite"},
      {14, "KCMTimeFlagsImpliedValueFlagsMask"},
      {3, "unknown"},
      {0xFFFFFFFF, "unknown"},
  };
  // The flag word is matched as a whole, so a combination such as 3 prints as unknown while 14 has
  // its own name.
  for (auto [flags, name] : cases) {
    CMTime time{18446744073709551615u, 4294967295u, flags, 5};
    EXPECT_EQ(time.String(),
              fmt::format("CMTime{{18446744073709551615/4294967295, flags:{}, epoch:5}}", name));
  }
}

TEST(CMTimeGetTimeForScale, ReexpressesTheValue) {
  CMTime nanos{1500000000, 1000000000, 1, 0};
  CMTime audio{0, 48000, 0, 0};
  // 1.5 seconds at scale 1e9 equals 1.5 * 48000 = 72000 ticks at the audio time scale.
  EXPECT_DOUBLE_EQ(nanos.GetTimeForScale(audio), 72000.0);
}

}  // namespace
}  // namespace screencapture::coremedia
