/*
 * These tests cover NAL unit naming. getType names a unit by the low five bits of its header byte.
 * GetNaluDetails walks a buffer of 4-byte big-endian length prefixes, each followed by a unit, and
 * summarizes every unit as its length and type, marking truncated units and stray tail bytes.
 */
#include <gtest/gtest.h>

#include "screencapture/coremedia/nalutypetable.h"
#include "tests/screencapture/builders.h"

namespace screencapture::coremedia {
namespace {

using sctest::Buf;

// Types 13 to 22 share the name "extended" and 23 to 31 share "undefined". The two ends of each
// range are listed.
TEST(GetType, NamesEveryType) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0, "unspecified"},
      {1, "coded slice"},
      {2, "data partition A"},
      {3, "data partition B"},
      {4, "data partition C"},
      {5, "IDR"},
      {6, "SEI"},
      {7, "sequence parameter set"},
      {8, "picture parameter set"},
      {9, "access unit delim"},
      {10, "end of seq"},
      {11, "end of stream"},
      {12, "filler data"},
      {13, "extended"},
      {22, "extended"},
      {23, "undefined"},
      {31, "undefined"},
      {0x65, "IDR"},  // only the low five bits count
  };
  // 0x65 masked to five bits is 5, so it is named the same as type 5.
  for (auto [type, name] : cases) EXPECT_EQ(getType(type), name) << int(type);
}

TEST(GetNaluDetails, Summaries) {
  struct Case {
    const char* name;
    Buf data;
    std::string summary;
  };
  // Prefixes are big-endian: 0,0,1,0 reads as 256. A unit that overruns the buffer keeps its
  // declared length and is marked truncated. Fewer than four leftover bytes are reported as stray.
  // A zero length gives type none, and the walk continues with the next prefix.
  const Case cases[] = {
      {"one IDR", sctest::cat({{0, 0, 0, 5}, {0x65, 1, 2, 3, 4}}), "[{len:5 type:IDR},]"},
      {"type 31", sctest::cat({{0, 0, 0, 1}, {0x1F}}), "[{len:1 type:undefined},]"},
      {"two units", sctest::cat({{0, 0, 0, 2}, {0x67, 0}, {0, 0, 0, 1}, {0x68}}),
       "[{len:2 type:sequence parameter set},{len:1 type:picture parameter set},]"},
      {"empty", {}, "[]"},
      {"length runs past the end", sctest::cat({{0, 0, 0, 9}, {0x65, 1}}),
       "[{len:9 type:IDR truncated},]"},
      {"length alone", {0, 0, 1, 0}, "[{len:256 type:none truncated},]"},
      {"stray bytes", sctest::cat({{0, 0, 0, 1}, {0x41}, {0, 0}}),
       "[{len:1 type:coded slice},{stray:2},]"},
      {"zero length",
       {0, 0, 0, 0, 0, 0, 0, 1, 0x41},
       "[{len:0 type:none},{len:1 type:coded slice},]"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetNaluDetails(c.data), c.summary) << c.name;
}

}  // namespace
}  // namespace screencapture::coremedia
