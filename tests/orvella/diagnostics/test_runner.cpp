// The command runner against real child processes.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "orvella/diagnostics/runner.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace orvella::diagnostics {
namespace {

using testing::HasSubstr;

// run_command keeps only standard output, trimmed of white space at both ends, and returns it even
// when the command exits non-zero. A missing executable or an empty command gives an empty string,
// not an error.
TEST(RunCommand, OutputTrimmedWhateverTheExitStatus) {
  struct Case {
    const char* what;
    Command command;
    std::string out;
  };
  const Case cases[] = {
      {"surrounding white space goes", {"/usr/bin/printf", " \t a  b \n\n"}, "a  b"},
      {"a failing command still says what it said",
       {"/bin/sh", "-c", "echo running; exit 3"},
       "running"},
      {"standard error is not output", {"/bin/sh", "-c", "echo oops >&2; echo fine"}, "fine"},
      {"nothing to say", {"/bin/true"}, ""},
      {"a missing tool", {"/nonexistent/firewall-cmd", "--state"}, ""},
      {"no command at all", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(run_command(c.command, Seconds(10.0)), c.out) << c.what;
}

// The child runs with LC_ALL=C and LANG=C, so tools print the untranslated keywords that the
// checks look for.
TEST(RunCommand, KeywordsAreNotTranslated) {
  const std::string env = run_command({"/usr/bin/env"}, Seconds(10.0));
  EXPECT_THAT(env, HasSubstr("LC_ALL=C\n"));
  EXPECT_THAT(env, HasSubstr("LANG=C"));
}

// A timed-out command returns nothing, even if it printed something first, and no process with its
// unusual sleep argument may remain afterwards. The second case closes its output at once, so
// reaching the end of the output must not be taken to mean the command has finished.
TEST(RunCommand, TimeLimitKillsTheCommandAndGivesNothing) {
  // Sleeps past its limit.
  EXPECT_EQ(run_command({"/bin/sleep", "30.123"}, Seconds(0.3)), "");
  EXPECT_FALSE(testing_support::process_with_arg("30.123"));
  // Closes its output at once but does not end.
  EXPECT_EQ(
      run_command({"/bin/sh", "-c", "echo early; exec >&-; exec /bin/sleep 30.456"}, Seconds(0.3)),
      "");
  EXPECT_FALSE(testing_support::process_with_arg("30.456"));
}

// Output that never stops is cut off, and the result is empty rather than partial. The writing
// process does not survive.
TEST(RunCommand, EndlessOutputIsCutAndGivesNothing) {
  EXPECT_EQ(run_command({"/usr/bin/yes", "endless-output-marker"}, Seconds(20.0)), "");
  EXPECT_FALSE(testing_support::process_with_arg("endless-output-marker"));
}

// read_config_file returns the bytes unchanged, the trailing break included. A missing file, or
// one of MAX_CONFIG_FILE + 1 bytes, gives nullopt.
TEST(ReadConfigFile, WholeFileOrNothing) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "ufw.conf";
  std::ofstream(path) << "ENABLED=yes\n";
  EXPECT_EQ(read_config_file(path.string()), "ENABLED=yes\n");
  EXPECT_EQ(read_config_file((dir.path() / "missing").string()), std::nullopt);
  std::ofstream(dir.path() / "big") << std::string(MAX_CONFIG_FILE + 1, 'x');
  EXPECT_EQ(read_config_file((dir.path() / "big").string()), std::nullopt);
}

// split_lines drops a leading UTF-8 byte order mark and treats \r\n like \n. It keeps empty lines
// that sit between others, adds no empty entry after a final break, and gives no lines for empty
// input.
TEST(SplitLines, BreaksAndByteOrderMark) {
  EXPECT_THAT(split_lines("\xEF\xBB\xBF"
                          "a\r\nb\n\nc"),
              testing::ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(split_lines("a\n"), testing::ElementsAre("a"));
  EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace orvella::diagnostics
