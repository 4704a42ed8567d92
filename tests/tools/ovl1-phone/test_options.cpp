/*
 * Checks parse_options of ovl1-phone: one full command line read into every field, a list of
 * command lines that must each throw std::invalid_argument, the --turns and --look values, and the
 * run_bound that each mode gets. Options is built only through parse_options and checked by its
 * fields, so these tests pin the flag spellings, both the "--flag value" and "--flag=value" forms,
 * and the defaults.
 */
#include <gtest/gtest.h>

#include "tools/ovl1-phone/options.h"

namespace orvella::phone {
namespace {

TEST(Options, StreamScriptAndFaults) {
  // Flags come in mixed order and in both forms ("--port=7100"), and the two --inject-at pairs are
  // given out of time order: 3 s first, then 1 s.
  const Options o =
      parse_options({"--data-dir", "/tmp/x", "--port=7100", "--size", "1170x2532", "--fps", "60",
                     "--resize-at", "2.5", "640x480", "--inject-at", "3", "ping:00", "--inject-at",
                     "1", "0x15", "--first", "orient:0102", "--no-bye"});
  EXPECT_EQ(o.data_dir, "/tmp/x");
  EXPECT_EQ(o.port, 7100);
  EXPECT_EQ(o.size->width, 1170);
  EXPECT_EQ(o.size->height, 2532);
  EXPECT_EQ(o.fps, 60);
  EXPECT_EQ(o.resize_at, 2.5);
  EXPECT_EQ(o.resize_to.width, 640);
  // The 3 s injection with ping:00 was given first but ends up second, so index 0 is the 1 s one
  // with type 0x15 and index 1 carries the single payload byte 00.
  ASSERT_EQ(o.injections.size(), 2u);
  EXPECT_EQ(o.injections[0].at, 1.0);  // in time order
  EXPECT_EQ(o.injections[0].message.type, 0x15);
  EXPECT_EQ(o.injections[1].message.payload, std::vector<std::uint8_t>{0});
  // orient:0102 is a type name and a hex payload: type T_ORIENT with the bytes 1 and 2.
  EXPECT_EQ(o.first->type, protocol::T_ORIENT);
  EXPECT_EQ(o.first->payload, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(o.bye);
}

TEST(Options, RefusesWhatCannotRun) {
  // Each line has a value or a combination that must be refused: an empty command line, --link
  // with --data-dir, an odd width, a size without a height, zero fps, a port past 65535, negative
  // seconds, resizing a file input, a bare type 0x100, a payload with an odd digit count, an
  // unknown flag or look, a flag missing its value, and turns that are out of range, empty or
  // given without --rotate-every.
  const std::vector<std::vector<std::string>> bad{
      {},
      {"--link", "x", "--data-dir", "y"},
      {"--data-dir", "y", "--size", "391x844"},
      {"--data-dir", "y", "--size", "390"},
      {"--data-dir", "y", "--fps", "0"},
      {"--data-dir", "y", "--port", "70000"},
      {"--data-dir", "y", "--seconds", "-1"},
      {"--data-dir", "y", "--input", "a.h264", "--resize-at", "1", "640x480"},
      {"--data-dir", "y", "--first", "0x100"},
      {"--data-dir", "y", "--first", "ping:0"},
      {"--data-dir", "y", "--bogus"},
      {"--data-dir"},
      {"--data-dir", "y", "--turns", "1,0"},  // nothing to step through them
      {"--data-dir", "y", "--rotate-every", "1", "--turns", "1,4"},
      {"--data-dir", "y", "--rotate-every", "1", "--turns", "1,,0"},
      {"--data-dir", "y", "--rotate-every", "1", "--turns", ""},
      {"--data-dir", "y", "--look", "lockscreen"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    // The joined arguments name the failing command line in the test output.
    SCOPED_TRACE(joined);
    EXPECT_THROW(parse_options(args), std::invalid_argument);
  }
}

TEST(Options, TurnsAreTheOrientationsToStepThrough) {
  Options o = parse_options({"--data-dir", "y", "--rotate-every", "6", "--turns", "1,0,2,0"});
  EXPECT_EQ(o.rotate_every, 6.0);
  EXPECT_EQ(o.turns, (std::vector<int>{1, 0, 2, 0}));
  o = parse_options({"--data-dir", "y", "--rotate-every", "6", "--turns=3"});
  EXPECT_EQ(o.turns, std::vector<int>{3});
  // Without --turns the list stays empty even when --rotate-every is set.
  o = parse_options({"--data-dir", "y", "--rotate-every", "6"});
  EXPECT_TRUE(o.turns.empty());
}

TEST(Options, LookOfTheSyntheticPicture) {
  EXPECT_EQ(parse_options({"--data-dir", "y"}).look, Look::bands);
  EXPECT_EQ(parse_options({"--data-dir", "y", "--look", "home"}).look, Look::home);
  EXPECT_EQ(parse_options({"--data-dir", "y", "--look=bands"}).look, Look::bands);
}

// The bounds are pinned as numbers: 3 s of stream gives 18, --silent-after-config gives 30, a
// 400-connection flood at 200 per second held for 2 s gives 14, and --max-seconds 2 gives 2.
TEST(Options, EveryModeHasABoundedRun) {
  Options o = parse_options({"--data-dir", "y", "--seconds", "3"});
  EXPECT_EQ(run_bound(o), 18.0);
  o = parse_options({"--data-dir", "y", "--silent-after-config"});
  EXPECT_EQ(run_bound(o), 30.0);
  o = parse_options(
      {"--data-dir", "y", "--connect-flood", "400", "--connect-rate", "200", "--hold", "2"});
  EXPECT_EQ(run_bound(o), 14.0);
  o = parse_options({"--data-dir", "y", "--max-seconds", "2"});
  EXPECT_EQ(run_bound(o), 2.0);
}

}  // namespace
}  // namespace orvella::phone
