/*
 * Checks the usbcap command-line helpers: flag parsing by Go's flag package rules, the UDID
 * pattern check, compact JSON encoding and Go-style quoting. ParseFlags gets a scratch file for
 * its diagnostics, so each case can check whether anything was printed there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "screencapture/log.h"
#include "tools/usbcap/cli.h"

namespace usbcap {
namespace {

struct FlagCase {
  std::vector<std::string> args;
  std::string udid;
  std::string pipe;
  bool v;
  std::string error;  // empty: parses
};

TEST(ParseFlags, GoFlagSemantics) {
  // Single and double dashes mean the same; a repeated flag keeps its last value; -v takes an
  // optional =value parsed as a boolean, so 1 is true but yes is an error; -help and -h come back
  // as errors.
  const FlagCase cases[] = {
      {{}, "", "", false, ""},
      {{"--udid=X", "-pipe", "-"}, "X", "-", false, ""},
      {{"-udid", "Y", "--v"}, "Y", "", true, ""},
      {{"--udid", "-v"}, "-v", "", false, ""},  // a text flag takes the next argument as is
      {{"-v=true", "--v=false"}, "", "", false, ""},
      {{"-v=1"}, "", "", true, ""},
      {{"rest", "--udid=Z"}, "", "", false, ""},  // parsing stops at the first non-flag
      {{"-", "--udid=Z"}, "", "", false, ""},
      {{"--", "--udid=Z"}, "", "", false, ""},
      {{"--udid=A", "--udid=B"}, "B", "", false, ""},
      {{"---udid=A"}, "", "", false, "bad flag syntax: ---udid=A"},
      {{"-=x"}, "", "", false, "bad flag syntax: -=x"},
      {{"--nope"}, "", "", false, "flag provided but not defined: -nope"},
      {{"-help"}, "", "", false, "flag: help requested"},
      {{"--h"}, "", "", false, "flag: help requested"},
      {{"--pipe"}, "", "", false, "flag needs an argument: -pipe"},
      {{"-v=yes"}, "", "", false, "invalid boolean value \"yes\" for -v: parse error"},
  };
  for (const FlagCase& c : cases) {
    // Seeking to the end and calling ftell gives how many bytes ParseFlags printed: none on
    // success, the flag list on failure.
    std::FILE* diag = std::tmpfile();
    auto parsed = ParseFlags("stream", c.args, diag);
    std::fseek(diag, 0, SEEK_END);
    long diagnostics = std::ftell(diag);
    std::fclose(diag);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.err, c.error) << label;
    if (c.error.empty()) {
      EXPECT_EQ(parsed.value.udid, c.udid) << label;
      EXPECT_EQ(parsed.value.pipe, c.pipe) << label;
      EXPECT_EQ(parsed.value.v, c.v) << label;
      EXPECT_EQ(diagnostics, 0) << label;
    } else {
      EXPECT_GT(diagnostics, 0) << label << ": the flag list goes to stderr";
    }
  }
}

TEST(UdidPattern, HexDigitsAndHyphensOf24To40) {
  EXPECT_TRUE(UdidMatchesPattern(std::string(24, 'a')));
  EXPECT_TRUE(UdidMatchesPattern("00008030-001A2B3C4D5E6F70"));
  EXPECT_TRUE(UdidMatchesPattern(std::string(40, 'F')));
  EXPECT_FALSE(UdidMatchesPattern(std::string(23, 'a')));
  EXPECT_FALSE(UdidMatchesPattern(std::string(41, 'a')));
  EXPECT_FALSE(UdidMatchesPattern(std::string(24, 'g')));
  // The whole string must match, so a trailing newline is rejected even after 24 valid digits.
  EXPECT_FALSE(UdidMatchesPattern(std::string(24, 'a') + "\n"));
}

TEST(EncodeJSON, CompactSortedAndHtmlSafe) {
  nlohmann::json doc = {
      {"udid", "a<b>&c"}, {"deviceName", "x"}, {"screen_mirroring_enabled", true}, {"Z", {1, 2}}};
  auto encoded = EncodeJSON(doc);
  ASSERT_EQ(encoded.err, "");
  EXPECT_EQ(encoded.value,
            "{\"Z\":[1,2],\"deviceName\":\"x\",\"screen_mirroring_enabled\":true,"
            "\"udid\":\"a\\u003cb\\u003e\\u0026c\"}");
  // Bytes that are not UTF-8 do not fail the document.
  EXPECT_EQ(EncodeJSON({{"n", std::string("a\xff")}}).value, "{\"n\":\"a\xef\xbf\xbd\"}");
}

TEST(Quote, GoStyleEscapes) {
  EXPECT_EQ(screencapture::Quote("abc"), "\"abc\"");
  EXPECT_EQ(screencapture::Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(screencapture::Quote(std::string("\n\t\x01\x7f", 4)), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(screencapture::Quote(std::string("\0", 1)), "\"\\x00\"");
  EXPECT_EQ(screencapture::Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // A valid two-byte UTF-8 sequence is kept as it is, while its lead byte on its own is escaped as
  // a raw byte.
  EXPECT_EQ(screencapture::Quote("\xc3"), "\"\\xc3\"");
}

}  // namespace
}  // namespace usbcap
