/*
 * These tests cover the dictionary parser. NewStringDictFromBytes, NewIndexDictFromBytes, its
 * custom-marker variant, ParseKeyValueEntry and parseValue turn length-prefixed records into
 * StringKeyDict or IndexKeyDict entries, and each entry's value is a DictValue variant. Inputs are
 * built with the sctest record builders, so each case shows the wire form it feeds in. Each case
 * then checks the parsed kinds, the String() text or the exact error. The cases cover every value
 * kind, byte arrays that stay inside the source buffer, repeated keys, short or overlong records,
 * unknown codes, partial results on failure and the nesting limit.
 */
#include <gtest/gtest.h>

#include "screencapture/coremedia/cmformatdescription.h"
#include "screencapture/coremedia/dict.h"
#include "tests/screencapture/builders.h"

namespace screencapture::coremedia {
namespace {

using common::ByteView;
using sctest::Buf;
using sctest::entry;

// A 42-byte message with one text-keyed entry, written byte by byte instead of through the
// builders. The AfmtReplyDictionary test expects it to parse to a single "Error" entry holding an
// Int32 zero.
const Buf afmtReplyDict = {0x2A, 0x00, 0x00, 0x00, 0x74, 0x63, 0x69, 0x64, 0x22, 0x00, 0x00,
                           0x00, 0x76, 0x79, 0x65, 0x6B, 0x0D, 0x00, 0x00, 0x00, 0x6B, 0x72,
                           0x74, 0x73, 'E',  'r',  'r',  'o',  'r',  0x0D, 0x00, 0x00, 0x00,
                           0x76, 0x62, 0x6D, 0x6E, 0x03, 0x00, 0x00, 0x00, 0x00};

TEST(NewStringDictFromBytes, EmptyDictionary) {
  // The smallest dictionary is just its 8-byte header: a length word of 8 followed by the
  // four-byte code. Nothing follows it, so no entries are read.
  auto r = NewStringDictFromBytes(Buf{0x08, 0, 0, 0, 0x74, 0x63, 0x69, 0x64});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(r.value.Entries.empty());
  EXPECT_EQ(r.value.String(), "StringKeyDict:[]");
}

TEST(NewStringDictFromBytes, AfmtReplyDictionary) {
  auto r = NewStringDictFromBytes(Buf(afmtReplyDict));
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_EQ(r.value.Entries.size(), 1u);
  EXPECT_EQ(r.value.Entries[0].Key, "Error");
  // String() writes each entry as {key : value} with a comma after every entry, including the
  // last. Numbers print as their kind followed by the value in brackets.
  EXPECT_EQ(r.value.String(), "StringKeyDict:[{Error : Int32[0]},]");
}

TEST(NewStringDictFromBytes, EveryValueKind) {
  // The input has one entry per value kind the parser produces, in a fixed order that the index
  // checks below depend on.
  Buf bytes = sctest::dict({
      entry("yes", sctest::bulv(1)),
      entry("two", sctest::bulv(2)),  // only 1 is true
      entry("data", sctest::datv({0xDE, 0xAD, 0x01})),
      entry("text", sctest::strv("hello world")),
      entry("num", sctest::nmbvFloat64(0.5)),
      entry("big", sctest::nmbvUInt64(1ull << 40)),
      entry("nested", sctest::dict({entry("inner", sctest::strv("x"))})),
      entry("indexed", sctest::dict({entry(std::uint16_t(7), sctest::nmbvInt32(9))})),
      entry("fdsc", sctest::soundFdsc()),
  });
  auto r = NewStringDictFromBytes(std::move(bytes));
  ASSERT_TRUE(r.ok()) << r.err;
  const auto& e = r.value.Entries;
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(std::get<bool>(e[0].Value), true);
  EXPECT_EQ(std::get<bool>(e[1].Value), false);
  EXPECT_EQ(std::get<ByteView>(e[2].Value), ByteView(Buf{0xDE, 0xAD, 0x01}));
  EXPECT_EQ(std::get<std::string>(e[3].Value), "hello world");
  // Float64 numbers are read into FloatValue and 64-bit ones into LongValue. The NSNumber fields
  // therefore depend on the number's type byte.
  EXPECT_EQ(std::get<common::NSNumber>(e[4].Value).FloatValue, 0.5);
  // 1ull << 40 is 1099511627776, which is the decimal text expected in the UInt64 part of String()
  // below.
  EXPECT_EQ(std::get<common::NSNumber>(e[5].Value).LongValue, 1ull << 40);
  // A nested dictionary whose keys are text is returned as a StringKeyDict value, not flattened
  // into the outer entries.
  EXPECT_EQ(std::get<StringKeyDict>(e[6].Value).Entries.at(0).Key, "inner");
  // The text-key attempt fails on the first idxk record, so the nested value is an index
  // dictionary.
  const auto& indexed = std::get<IndexKeyDict>(e[7].Value);
  EXPECT_EQ(indexed.Entries.at(0).Key, 7);
  // The format description record becomes a shared FormatDescriptor. It is checked for null before
  // MediaType is read through it.
  const auto& fdsc = std::get<std::shared_ptr<const FormatDescriptor>>(e[8].Value);
  ASSERT_TRUE(fdsc);
  EXPECT_EQ(fdsc->MediaType, common::SounMagic);

  // Truth values print as %!s(bool=...), byte arrays print as 0x plus lowercase hex, and Float64
  // prints with six decimals. Nested dictionaries print recursively, and the format descriptor
  // prints its media type and every ASBD field.
  EXPECT_EQ(r.value.String(),
            "StringKeyDict:[{yes : %!s(bool=true)},{two : %!s(bool=false)},{data : 0xdead01},"
            "{text : hello world},{num : Float64[0.500000]},{big : UInt64[1099511627776]},"
            "{nested : StringKeyDict:[{inner : x},]},{indexed : IndexKeyDict:[{7 : Int32[9]},]},"
            "{fdsc : fdsc:{MediaType:Sound, AudioStreamBasicDescription: "
            "{SampleRate:48000.000000,FormatFlags:12,BytesPerPacket:4,FramesPerPacket:1,"
            "BytesPerFrame:4,ChannelsPerFrame:2,BitsPerChannel:16,Reserved:0}}},]");
}

TEST(NewStringDictFromBytes, ByteArraysAreViewsIntoTheMessage) {
  // The message is held by a shared_ptr so that the ByteView built from it can be compared against
  // the original storage.
  auto message = std::make_shared<const Buf>(sctest::dict({entry("d", sctest::datv({1, 2, 3}))}));
  auto r = NewStringDictFromBytes(ByteView(message));
  ASSERT_TRUE(r.ok()) << r.err;
  const auto& data = std::get<ByteView>(r.value.Entries.at(0).Value);
  // Both bounds must hold for the parsed bytes to lie inside the message buffer. A copy made
  // elsewhere would fail at least one of them.
  EXPECT_GE(data.data(), message->data());
  EXPECT_LE(data.data() + data.size(), message->data() + message->size());
}

// Despite the suite name, this uses the index parser: both entries keep key 3, in the order they
// appear on the wire.
TEST(NewStringDictFromBytes, RepeatedKeysAreKeptInWireOrder) {
  auto r = NewIndexDictFromBytes(sctest::dict({entry(std::uint16_t(3), sctest::strv("first")),
                                               entry(std::uint16_t(3), sctest::strv("second"))}));
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_EQ(r.value.Entries.size(), 2u);
  // getValue returns the first entry with a matching key, so the value is "first". A key that is
  // absent, such as 4, returns null.
  const DictValue* v = r.value.getValue(3);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::get<std::string>(*v), "first");
  EXPECT_EQ(r.value.getValue(4), nullptr);
  EXPECT_EQ(r.value.String(), "IndexKeyDict:[{3 : first},{3 : second},]");
}

TEST(NewIndexDictFromBytesWithCustomMarker, ReadsTheGivenOuterCode) {
  // The dictionary is written with SattMagic as its outer code instead of the usual dictionary
  // code.
  Buf satt = sctest::dict({entry(std::uint16_t(1), sctest::bulv(1))}, common::SattMagic);
  auto r = NewIndexDictFromBytesWithCustomMarker(Buf(satt), common::SattMagic);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.Entries.size(), 1u);
  // The plain index parser expects the standard outer code and rejects this one. Only the first 39
  // characters of its error are compared, so the tail of the message is not pinned.
  EXPECT_EQ(NewIndexDictFromBytes(std::move(satt)).err.substr(0, 39),
            "unknown magic type:ttas (0x73617474), c");
}

// ParseKeyValueEntry reads one keyv record, with the key record first and the value record after
// it.
TEST(ParseKeyValueEntry, ReadsOneEntry) {
  auto r = ParseKeyValueEntry(entry("ObeyEmptyMediaMarkers", sctest::bulv(1)));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.Key, "ObeyEmptyMediaMarkers");
  EXPECT_EQ(std::get<bool>(r.value.Value), true);
}

TEST(ParseValue, ValueLongerThanItsEntryIsAnError) {
  Buf value = sctest::strv("abc");
  value[0] = 20;  // declares 20, has 11
  // When the length word runs past the input, the error ends with a hex dump of the whole record:
  // the offset, two groups of eight bytes, then the printable characters.
  EXPECT_EQ(parseValue(Buf(value)).err,
            "invalid value data length, cannot parse "
            "00000000  14 00 00 00 76 72 74 73  61 62 63                 |....vrtsabc|\n");
}

TEST(ParseValue, UnknownValueCode) {
  Buf value = sctest::record(common::FourCC("zzzy"), {1});
  // The one-byte body is never read. The code is checked first, and the error carries the 9-byte
  // record as a hex dump.
  EXPECT_EQ(parseValue(std::move(value)).err,
            "unknown dictionary magic type:yzzz (0x7a7a7a79), cannot parse value "
            "00000000  09 00 00 00 79 7a 7a 7a  01                       |....yzzz.|\n");
}

TEST(ParseValue, NumberRunsToTheEndOfTheEntryNotTheDeclaredLength) {
  Buf value = sctest::nmbvInt32(5);
  value[0] = 9;  // the declared length is not used for numbers
  // Even with the length word changed, the value still decodes to 5. The number reader takes its
  // bytes from the remaining input, not from the declared length.
  auto r = parseValue(std::move(value));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(std::get<common::NSNumber>(r.value).IntValue, 5u);
}

TEST(ParseValue, ShortRecordsAreErrors) {
  struct Case {
    const char* name;
    Buf input;
    std::string err;
  };
  // Each case stops at a different check. Under 8 bytes no header can be read, a length under 8
  // cannot cover its own header, a bulv needs one body byte, and a nmbv needs at least its type
  // byte.
  const Case cases[] = {
      {"nothing", {}, "value record too short: 0 bytes, a record header needs 8"},
      {"length only", {8, 0, 0}, "value record too short: 3 bytes, a record header needs 8"},
      {"length under the header",
       {4, 0, 0, 0, 1, 2},
       "invalid value length: 4 is shorter than the 8-byte header"},
      {"truth value without its byte", sctest::record(common::BulvMagic, {}),
       "truth value record too short: 8 bytes, need 9"},
      {"number without a type byte", sctest::record(common::NmbvMagic, {}),
       "the NSNumber is empty: it has no type byte"},
  };
  // cases is const, so each input is copied into a fresh Buf before being handed to parseValue.
  for (const auto& c : cases) EXPECT_EQ(parseValue(Buf(c.input)).err, c.err) << c.name;
}

TEST(DictParsers, FaultsInsideEntries) {
  Buf good = entry("a", sctest::strv("1"));
  Buf badValue = entry("b", sctest::record(common::FourCC("zzzz"), {}));
  Buf badKeyv = sctest::record(common::FourCC("zzzz"), sctest::cat({sctest::strKey("c")}));
  // The idxk record has a one-byte body, one byte short of its index key, giving 9 bytes where 10
  // are needed.
  Buf shortIdxk = sctest::record(
      common::KeyvMagic, sctest::cat({sctest::record(common::IdxkMagic, {1}), sctest::strv("x")}));
  // A keyv header that declares only 4 bytes, fewer than the 8 the header itself takes.
  Buf shortKeyv = {4, 0, 0, 0, 'v', 'y', 'e', 'k'};

  // A fault inside an entry keeps the entries before it.
  auto r = NewStringDictFromBytes(sctest::dict({good, badValue}));
  // The bad value's error is returned, but the good entry parsed before it is still in the result.
  EXPECT_EQ(r.err.substr(0, 30), "unknown dictionary magic type:");
  EXPECT_EQ(r.value.Entries.size(), 1u);

  // A fault in a keyv header returns no entries.
  r = NewStringDictFromBytes(sctest::dict({good, badKeyv}));
  EXPECT_EQ(r.err.substr(0, 38), "unknown magic type:zzzz (0x7a7a7a7a), ");
  EXPECT_TRUE(r.value.Entries.empty());

  // A keyv length under the header size also drops every entry, just like an unknown keyv code.
  r = NewStringDictFromBytes(sctest::dict({good, shortKeyv}));
  EXPECT_EQ(r.err, "invalid length in header: 4 is shorter than the 8-byte header");
  EXPECT_TRUE(r.value.Entries.empty());

  // A one-byte index key inside an index dictionary is reported with the record's size and the
  // size it needs.
  auto i = NewIndexDictFromBytes(sctest::dict({shortIdxk}));
  EXPECT_EQ(i.err, "index key record too short: 9 bytes, need 10");

  // A text key where an index key is expected, and the other way round.
  EXPECT_EQ(NewIndexDictFromBytes(sctest::dict({good})).err.substr(0, 38),
            "unknown magic type:krts (0x7374726b), ");
  // The string parser rejects an idxk key record in the same way the index parser rejects a strk
  // key.
  EXPECT_EQ(NewStringDictFromBytes(sctest::dict({entry(std::uint16_t(1), sctest::bulv(1))}))
                .err.substr(0, 38),
            "unknown magic type:kxdi (0x6964786b), ");
}

TEST(DictParsers, KeyRecordLongerThanItsEntryIsAnError) {
  Buf e = entry("key", sctest::bulv(1));
  // Offset 8 is the first byte of the strk record's length word, right after the 8-byte keyv
  // header.
  e[8] = 200;  // strk claims more than the entry holds
  auto r = NewStringDictFromBytes(sctest::dict({e}));
  // The 20 bytes counted are what follows the keyv header: an 11-byte key record for "key" plus a
  // 9-byte bulv.
  EXPECT_EQ(r.err, "invalid length in header: 200 but only received: 20 bytes");
}

TEST(DictParsers, DeepNestingIsRefused) {
  auto nest = [](int depth) {
    Buf value = sctest::bulv(1);
    // Each pass wraps the previous value in a one-entry index dictionary, so depth passes give
    // depth levels of nesting.
    for (int i = 0; i < depth; ++i) value = sctest::dict({entry(std::uint16_t(i), value)});
    return value;
  };
  // Five levels past MaxDictNesting is refused with the depth error. Exactly MaxDictNesting levels
  // still parse.
  auto r = NewIndexDictFromBytes(nest(MaxDictNesting + 5));
  EXPECT_EQ(r.err, "dictionary values nested deeper than 32 levels");
  EXPECT_TRUE(NewIndexDictFromBytes(nest(MaxDictNesting)).ok());

  // With text keys the index-key retry of each level reports its own error instead.
  Buf value = sctest::bulv(1);
  // 200 text-keyed levels are far past the limit. Only failure is asserted, because the error that
  // comes back depends on the index-key retry.
  for (int i = 0; i < 200; ++i) value = sctest::dict({entry("n", value)});
  EXPECT_FALSE(NewStringDictFromBytes(std::move(value)).ok());
}

// Edge forms of String(): an empty byte array prints as "0x" alone, and an empty string prints as
// nothing.
TEST(DictValueString, FormatDescriptionAndByteArrayForms) {
  EXPECT_EQ(DictValue(ByteView(Buf{})).String(), "0x");
  EXPECT_EQ(DictValue(std::string("")).String(), "");
  EXPECT_EQ(DictValue(false).String(), "%!s(bool=false)");
}

}  // namespace
}  // namespace screencapture::coremedia
