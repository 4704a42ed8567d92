/*
 * Exercises the NSNumber codec. NewNSNumber reads a type byte followed by a little-endian payload:
 * 4 bytes for types 3 and 5, and 8 bytes for types 4 and 6. Failures return an error that quotes
 * the input as a hex dump and leave the number zeroed. ToBytes writes the encodable types back
 * with the type byte first, and it ends the process on any other type.
 */
#include <gtest/gtest.h>

#include "screencapture/common/nsnumber.h"
#include "tests/screencapture/builders.h"

namespace screencapture::common {
namespace {

using sctest::Buf;

TEST(NewNSNumber, ParsesEveryType) {
  struct Case {
    Buf input;
    NSNumber expected;
    std::string text;
  };
  // Each expected number lists the type, then its 32-bit, 64-bit and float fields. Type 5 parses
  // as a 4-byte value but prints as an invalid type specifier.
  const Case cases[] = {
      {{3, 0x2A, 0, 0, 0}, {3, 42, 0, 0}, "Int32[42]"},
      // The 32-bit value prints unsigned even with its top bit set.
      {{3, 0xFF, 0xFF, 0xFF, 0xFF}, {3, 0xFFFFFFFF, 0, 0}, "Int32[4294967295]"},
      {sctest::cat({{4}, sctest::u64le(0xFFFFFFFFFFFFFFFF)}),
       {4, 0, 0xFFFFFFFFFFFFFFFF, 0},
       "UInt64[18446744073709551615]"},
      {{5, 1, 2, 3, 4}, {5, 0x04030201, 0, 0}, "Invalid Type Specifier"},
      {sctest::cat({{6}, sctest::f64le(1920.0)}), {6, 0, 0, 1920.0}, "Float64[1920.000000]"},
  };
  for (const auto& c : cases) {
    auto r = NewNSNumber(c.input);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.value, c.expected);
    EXPECT_EQ(r.value.String(), c.text);
  }
}

TEST(NewNSNumber, LengthAndTypeErrorsLeaveTheNumberZero) {
  struct Case {
    Buf input;
    std::string err;
  };
  // A length error quotes the whole input, type byte included. An empty input gets its own message
  // because there is no type to report.
  const Case cases[] = {
      {{3, 0x2A, 0, 0},
       "the NSNumber, type 3 should contain 4 bytes: "
       "00000000  03 2a 00 00                                       |.*..|\n"},
      {{5, 0, 0, 0, 0, 0},
       "the NSNumber, type 5 should contain 4 bytes: "
       "00000000  05 00 00 00 00 00                                 |......|\n"},
      {{4, 1},
       "the NSNumber, type 4 should contain 8 bytes: "
       "00000000  04 01                                             |..|\n"},
      {{6},
       "the NSNumber, type 6 should contain 8 bytes: "
       "00000000  06                                                |.|\n"},
      {{7, 0}, "unknown NSNumber type 7"},
      {{}, "the NSNumber is empty: it has no type byte"},
  };
  for (const auto& c : cases) {
    auto r = NewNSNumber(c.input);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.value, NSNumber{});
  }
}

TEST(NSNumberToBytes, EncodesTheSerialisableTypes) {
  // 0.04 as an IEEE-754 double is 0x3FA47AE147AE147B, written low byte first after the type byte
  // 6.
  EXPECT_EQ(NewNSNumberFromFloat64(0.04).ToBytes(),
            Buf({0x06, 0x7B, 0x14, 0xAE, 0x47, 0xE1, 0x7A, 0xA4, 0x3F}));
  EXPECT_EQ(NewNSNumberFromUInt32(0).ToBytes(), Buf({3, 0, 0, 0, 0}));
  EXPECT_EQ(NewNSNumberFromUInt64(0x0102030405060708).ToBytes(), Buf({4, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(NSNumberToBytesDeathTest, UnsupportedTypeEndsTheProcess) {
  // Type 5 can be parsed but not encoded: ToBytes exits with status 1 after reporting the type, so
  // this has to run as a death test.
  NSNumber raw{5, 1, 0, 0};
  EXPECT_EXIT(raw.ToBytes(), testing::ExitedWithCode(1), "Unknown NSNumber type: 5");
}

}  // namespace
}  // namespace screencapture::common
