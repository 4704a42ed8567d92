/*
 * These tests cover the serializer that turns StringKeyDict and DictValue back into wire records.
 * serializeValue appends one value record to an output buffer and returns the record's length.
 * SerializeStringKeyDict wraps the entries in a dictionary record. Expected bytes come from the
 * same sctest builders the parser tests use, and a full round trip through NewStringDictFromBytes
 * checks that both directions agree. An IndexKeyDict value is not serialized at all: it ends the
 * process.
 */
#include <gtest/gtest.h>

#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/dict_serializer.h"
#include "tests/screencapture/builders.h"

namespace screencapture::coremedia {
namespace {

using common::ByteView;
using sctest::Buf;

TEST(SerializeStringKeyDict, EmptyDictionaryIsEightBytes) {
  // With no entries, the output is only the 8-byte header: a length word of 8 and the dictionary
  // code.
  EXPECT_EQ(SerializeStringKeyDict({}), Buf({0x08, 0, 0, 0, 0x74, 0x63, 0x69, 0x64}));
}

TEST(SerializeStringKeyDict, AfmtReplyDictionaryIsFortyTwoBytes) {
  StringKeyDict dict;
  dict.Entries.push_back({"Error", common::NewNSNumberFromUInt32(0)});
  // A number made with NewNSNumberFromUInt32 is written in the same form as nmbvInt32.
  EXPECT_EQ(SerializeStringKeyDict(dict),
            sctest::dict({sctest::entry("Error", sctest::nmbvInt32(0))}));
  // 42 bytes is the size of the afmtReplyDict constant in the parser tests, which holds the same
  // single "Error" entry.
  EXPECT_EQ(SerializeStringKeyDict(dict).size(), 42u);
}

TEST(SerializeValue, RecordsAndLengths) {
  StringKeyDict nested;
  nested.Entries.push_back({"k", true});
  struct Case {
    DictValue value;
    Buf record;
  };
  // An empty string serializes to a bare 8-byte header. Each truth value is one body byte, 1 or 0.
  const Case cases[] = {
      {common::NewNSNumberFromUInt32(7), sctest::nmbvInt32(7)},
      {common::NewNSNumberFromUInt64(7), sctest::nmbvUInt64(7)},
      {common::NewNSNumberFromFloat64(1.5), sctest::nmbvFloat64(1.5)},
      {std::string(""), {0x08, 0, 0, 0, 0x76, 0x72, 0x74, 0x73}},
      {std::string("abc"), sctest::strv("abc")},
      {true, sctest::bulv(1)},
      {false, sctest::bulv(0)},
      {ByteView(Buf{1, 2}), sctest::datv({1, 2})},
      {nested, sctest::dict({sctest::entry("k", sctest::bulv(1))})},
  };
  for (const auto& c : cases) {
    // The buffer starts with a marker byte. Checking the bytes after it shows that serializeValue
    // appends behind existing content instead of overwriting it.
    Buf out = {0xEE};
    // The return value is the length of the new record only; it does not include bytes already in
    // out.
    EXPECT_EQ(serializeValue(c.value, out), c.record.size());
    EXPECT_EQ(Buf(out.begin() + 1, out.end()), c.record);
  }
}

// The dictionary covers the edge cases: the largest UInt32, 1 << 63, empty strings, an empty key,
// an empty byte array, an empty nested dictionary and a repeated key.
TEST(SerializeStringKeyDict, RoundTripsThroughTheParser) {
  StringKeyDict inner;
  inner.Entries.push_back({"Width", common::NewNSNumberFromFloat64(1920)});
  inner.Entries.push_back({"Height", common::NewNSNumberFromFloat64(1200)});
  auto asbd = DefaultAudioStreamBasicDescription().SerializeAudioStreamBasicDescription();

  StringKeyDict dict;
  dict.Entries.push_back({"flag", true});
  dict.Entries.push_back({"off", false});
  dict.Entries.push_back({"name", std::string("Zuvirir")});
  dict.Entries.push_back({"empty", std::string()});
  dict.Entries.push_back({"", std::string("empty key")});
  dict.Entries.push_back({"int", common::NewNSNumberFromUInt32(0xFFFFFFFF)});
  dict.Entries.push_back({"long", common::NewNSNumberFromUInt64(1ull << 63)});
  dict.Entries.push_back({"float", common::NewNSNumberFromFloat64(0.073)});
  dict.Entries.push_back({"bytes", ByteView::CopyOf(asbd)});
  dict.Entries.push_back({"nobytes", ByteView()});
  dict.Entries.push_back({"size", inner});
  dict.Entries.push_back({"nothing", StringKeyDict{}});
  dict.Entries.push_back({"flag", false});  // repeated key

  auto parsed = NewStringDictFromBytes(SerializeStringKeyDict(dict));
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  // Both the entries and the String() text must match after the round trip, so order, duplicates
  // and value kinds all survive.
  EXPECT_EQ(parsed.value, dict);
  EXPECT_EQ(parsed.value.String(), dict.String());
}

TEST(SerializeValueDeathTest, IndexDictionaryEndsTheProcess) {
  IndexKeyDict index;
  index.Entries.push_back({1, true});
  Buf out;
  // serializeValue prints the rejected dictionary's String() form and exits with code 1. The
  // brackets, braces and parentheses are escaped because EXPECT_EXIT treats the message as a
  // regular expression.
  EXPECT_EXIT(serializeValue(index, out), testing::ExitedWithCode(1),
              "Wrong type while serializing dict:IndexKeyDict:\\[\\{1 : %!s\\(bool=true\\)\\},\\]");
}

}  // namespace
}  // namespace screencapture::coremedia
