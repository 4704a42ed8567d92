/*
 * Covers the record framing helpers. Every record begins with a 4-byte little-endian length that
 * counts the 8-byte header itself, followed by a 4-byte magic code stored low byte first.
 * ParseLengthAndMagic validates the header against the input and the expected code, then returns
 * the declared length and every byte after the header. WriteLengthAndMagic writes the same header
 * into a buffer, and the hex helpers format bytes for error messages.
 */
#include <gtest/gtest.h>

#include "screencapture/common/parserutil.h"
#include "tests/screencapture/builders.h"

namespace screencapture::common {
namespace {

using sctest::Buf;

TEST(ParseLengthAndMagic, AcceptsRecordThatFillsTheInputExactly) {
  Buf rec = sctest::record(DictMagic, {1, 2, 3, 4});
  auto r = ParseLengthAndMagic(rec, DictMagic);
  ASSERT_TRUE(r.ok()) << r.err;
  // 12 is the 8-byte header plus the four payload bytes.
  EXPECT_EQ(r.value.length, 12u);
  EXPECT_EQ(Buf(r.value.rest.begin(), r.value.rest.end()), Buf({1, 2, 3, 4}));
}

TEST(ParseLengthAndMagic, RestRunsPastTheDeclaredLengthToTheEndOfInput) {
  Buf two = sctest::cat({sctest::record(DictMagic, {1, 2}), sctest::record(KeyvMagic, {3})});
  auto r = ParseLengthAndMagic(two, DictMagic);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.length, 10u);
  // rest is not cut at the declared length. The first record's 10 bytes are followed by the second
  // record's 9, so rest spans 19 - 8 = 11 bytes and ends with the second record's payload byte 3.
  EXPECT_EQ(r.value.rest.size(), two.size() - 8);
  EXPECT_EQ(r.value.rest.front(), 1);
  EXPECT_EQ(r.value.rest.back(), 3);
}

TEST(ParseLengthAndMagic, Errors) {
  Buf rec = sctest::record(DictMagic, {1, 2, 3, 4});
  Buf missingOne(rec.begin(), rec.end() - 1);
  Buf wrongMagicTooLong = missingOne;
  wrongMagicTooLong[4] = 'x';
  // This is a well-formed 16-byte dict record. The case below parses it while expecting KeyvMagic,
  // which produces the unknown-code error with a dump of the whole record.
  Buf dictRecord = sctest::cat(
      {sctest::u32le(16), sctest::u32le(DictMagic), {1, 2, 3, 4}, sctest::text("abcd")});
  struct Case {
    const char* name;
    Buf input;
    std::string err;
    std::uint32_t expected = DictMagic;
  };
  // Fewer than 4 input bytes is a short record. Once the length field can be read, a declared
  // length under 8 is reported first, as with the seven-byte input declaring 0. A declared length
  // longer than the input is reported before the code is checked.
  const Case cases[] = {
      {"one byte missing", missingOne, "invalid length in header: 12 but only received: 11 bytes"},
      {"length is checked before the code", wrongMagicTooLong,
       "invalid length in header: 12 but only received: 11 bytes"},
      {"wrong code", dictRecord,
       "unknown magic type:tcid (0x64696374), cannot parse value "
       "00000000  10 00 00 00 74 63 69 64  01 02 03 04 61 62 63 64  |....tcid....abcd|\n",
       KeyvMagic},
      {"no bytes", {}, "record too short: 0 bytes, a record header needs 8"},
      {"three bytes", {8, 0, 0}, "record too short: 3 bytes, a record header needs 8"},
      {"declared length under the header",
       {4, 0, 0, 0, 't', 'c', 'i', 'd'},
       "invalid length in header: 4 is shorter than the 8-byte header"},
      {"declared length zero",
       {0, 0, 0, 0, 0, 0, 0},
       "invalid length in header: 0 is shorter than the 8-byte header"},
  };
  for (const auto& c : cases) {
    auto r = ParseLengthAndMagic(c.input, c.expected);
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(WriteLengthAndMagic, WritesLittleEndianLengthAndCode) {
  Buf buf(10, 0xEE);
  WriteLengthAndMagic(buf, 42, DictMagic);
  // 42 is written as 2A 00 00 00 and the code as its byte-reversed text. Bytes past the 8-byte
  // header keep their 0xEE filler.
  EXPECT_EQ(buf, Buf({42, 0, 0, 0, 0x74, 0x63, 0x69, 0x64, 0xEE, 0xEE}));
}

// Codes hold their first letter in the high byte, so written little-endian they appear reversed on
// the wire: dict is sent as tcid.
TEST(MagicWireText, IsTheCodeReversed) {
  EXPECT_EQ(MagicWireText(DictMagic), "tcid");
  EXPECT_EQ(MagicWireText(OgMagic), " !og");
  EXPECT_EQ(MagicWireText(AsynMagic), "nysa");
}

TEST(MagicName, IsTheCodeAsWritten) {
  EXPECT_EQ(MagicName(DictMagic), "dict");
  EXPECT_EQ(MagicName(OgMagic), "go! ");
}

TEST(HexString, LowerCaseWithoutSeparators) {
  EXPECT_EQ(HexString(Buf{}), "");
  EXPECT_EQ(HexString(Buf{0x00, 0xAB, 0x0F}), "00ab0f");
}

// Each dump line has an 8-digit hex offset, 16 bytes in two groups of eight, padding that aligns
// the text column, and then the text between bars. Bytes below 0x20 and from 0x7f up print as
// dots, and an empty input gives an empty string.
TEST(HexDump, Layouts) {
  Buf twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(std::uint8_t(i));
  struct Case {
    Buf input;
    std::string dump;
  };
  const Case cases[] = {
      {{}, ""},
      {{3, 0x2a, 0, 0}, "00000000  03 2a 00 00                                       |.*..|\n"},
      {twenty,
       "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"
       "00000010  10 11 12 13                                       |....|\n"},
      {sctest::text("The quick brown fox jumps over the lazy dog."),
       "00000000  54 68 65 20 71 75 69 63  6b 20 62 72 6f 77 6e 20  |The quick brown |\n"
       "00000010  66 6f 78 20 6a 75 6d 70  73 20 6f 76 65 72 20 74  |fox jumps over t|\n"
       "00000020  68 65 20 6c 61 7a 79 20  64 6f 67 2e              |he lazy dog.|\n"},
      {{0x7e, 0x7f, 0x1f, 0x20, 0xff, 0x41, 0x42, 0x43},
       "00000000  7e 7f 1f 20 ff 41 42 43                           |~.. .ABC|\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDump(c.input), c.dump);
}

}  // namespace
}  // namespace screencapture::common
