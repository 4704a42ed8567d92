// The Orvella program as a process: what its entry does with the command line before any
// window exists, and that a terminating signal while a phone streams ends it the way closing
// the window does (no decoder child, no shared memory left behind).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvella/sys/process.h"
#include "tests/support/eventually.h"
#include "tests/support/local_pc.h"
#include "tests/support/phone_runner.h"
#include "tests/support/run_program.h"
#include "tests/support/segments.h"
#include "tests/support/temp_dir.h"

namespace orvella {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::run_program;

// No display and no platform: a process that got as far as starting Qt would abort.
const std::vector<std::pair<std::string, std::string>> NO_DISPLAY{
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

struct BadCommandLine {
  std::vector<std::string> args;
  std::string error;
};

TEST(Entry, BadPortEndsTheProgramBeforeAnyWindow) {
  const std::vector<BadCommandLine> cases{
      {{"--port"}, "Orvella: --port needs a port number\n"},
      {{"--port", "abc"}, "Orvella: --port needs a whole number, not 'abc'\n"},
      {{"--test-allow-loopback", "--port", "70o0"},
       "Orvella: --port needs a whole number, not '70o0'\n"},
  };
  for (const BadCommandLine& c : cases) {
    SCOPED_TRACE(c.error);
    const auto run = run_program(ORVELLA_BIN, c.args, Seconds(20.0), NO_DISPLAY);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The options --help lists: the first word of each line that starts with "  -" ("-h, --help"
// gives "--help" too).
std::vector<std::string> listed_options(const std::string& help) {
  std::vector<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    std::istringstream words(line);
    for (std::string word; words >> word && word.starts_with("-");) {
      if (word.ends_with(",")) word.pop_back();
      options.push_back(word);
    }
  }
  return options;
}

// A newcomer's first questions need no display: without one, Qt would abort the program.
TEST(Entry, HelpAndVersionAnswerWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  for (const Case& c : {Case{{"--help"}, true}, Case{{"-h"}, true},
                        Case{{"-platform", "xcb", "--help", "--port", "abc"}, true},
                        Case{{"--version"}, false}, Case{{"--port", "7100", "--version"}, false}}) {
    SCOPED_TRACE(c.args.front());
    const auto run = run_program(ORVELLA_BIN, c.args, Seconds(20.0), NO_DISPLAY);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (c.help) {
      EXPECT_TRUE(run.out.starts_with("Usage: orvella [--port N]")) << run.out;
    } else {
      EXPECT_EQ(run.out, "Orvella " ORVELLA_VERSION "\n");
    }
  }
}

// The options --help lists are the ones the manual page and the README document, written as
// each writes an option.
TEST(Entry, HelpListsWhatTheManualAndTheReadmeDocument) {
  const auto run = run_program(ORVELLA_BIN, {"--help"}, Seconds(20.0), NO_DISPLAY);
  const std::vector<std::string> options = listed_options(run.out);
  ASSERT_GE(options.size(), 5u) << run.out;
  const std::string manual = read_file(fs::path(ORVELLA_SOURCE_DIR) / "packaging/linux/orvella.1");
  const std::string readme = read_file(fs::path(ORVELLA_SOURCE_DIR) / "README.md");
  for (const std::string& option : options) {
    std::string in_roff;
    for (char c : option) in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(manual.find(in_roff), std::string::npos) << option << " is not in orvella.1";
    EXPECT_NE(readme.find("`" + option), std::string::npos) << option << " is not in README.md";
  }
}

TEST(Entry, DecoderChildModeComesBeforeEverythingElse) {
  // Without its two pipes the child refuses at once; the bad --port after it is never read.
  const auto run =
      run_program(ORVELLA_BIN, {"--orvella-decoder-child", "--port"}, Seconds(20.0), NO_DISPLAY);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.find("--port"), std::string::npos) << run.err;
}

// Decoder segments process `pid` maps: anonymous memory files, with no name in /dev/shm.
bool maps_a_segment(pid_t pid) {
  return !testing_support::mapped_segments(pid).empty();
}

// Names of process `pid` in /dev/shm; there should never be any.
int segments_of(pid_t pid) {
  return static_cast<int>(testing_support::shm_entries_of(pid).size());
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) out.push_back(child);
  }
  return out;
}

// The self-test as a release script runs it: the program's own executable, no display, no
// data folder of the user's (HOME and TMPDIR point into a folder of the test, which also takes
// the self-test's own identity folder away with it).
TEST(Entry, SelftestWritesItsReportInsteadOfOpeningAWindow) {
  testing_support::TempDir home;
  std::vector<std::pair<std::string, std::string>> env = NO_DISPLAY;
  env.insert(env.end(), {{"HOME", home.path().string()},
                         {"XDG_CONFIG_HOME", ""},
                         {"TMPDIR", home.path().string()},
                         {"ORVELLA_DATA_DIR", ""}});
  const fs::path report = home.path() / "r.json";

  const auto run = run_program(ORVELLA_BIN, {"--selftest", report.string()}, Seconds(90.0), env);
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"ok\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"frame_size\": [\n    320,\n    640\n  ]"), std::string::npos) << text;
  // The helper beside the program was run: without a phone it lists none.
  EXPECT_NE(text.find("\"usbcap_exit\": 0,"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "Orvella"));

  // A report that cannot be written ends the program with an error, not with a window.
  const auto unwritable =
      run_program(ORVELLA_BIN, {"--selftest", (home.path() / "missing" / "r.json").string()},
                  Seconds(90.0), env);
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("Orvella --selftest: "), std::string::npos) << unwritable.err;
}

// USB capture runs the helper, so a program that cannot find it fails its self-test. The
// program is linked into a folder of its own, with no usbcap beside it or on the search path.
TEST(Entry, SelftestFailsWithoutTheHelper) {
  testing_support::TempDir home;
  const fs::path program = home.path() / "Orvella";
  std::error_code linked;
  fs::create_hard_link(ORVELLA_BIN, program, linked);
  if (linked) fs::copy_file(ORVELLA_BIN, program);
  std::vector<std::pair<std::string, std::string>> env = NO_DISPLAY;
  env.insert(env.end(), {{"HOME", home.path().string()},
                         {"TMPDIR", home.path().string()},
                         {"ORVELLA_DATA_DIR", ""},
                         {"PATH", "/usr/bin:/bin"}});
  const fs::path report = home.path() / "r.json";

  const auto run =
      run_program(program.string(), {"--selftest", report.string()}, Seconds(90.0), env);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string text = read_file(report);
  EXPECT_NE(text.find("\"ok\": false"), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\": \"SelftestError: usbcap unavailable: usbcap not found."),
            std::string::npos)
      << text;
}

TEST(Entry, TerminatingSignalWhileAPhoneStreamsLeavesNothingBehind) {
  if (std::string(receiver::test::PHONE_BIN).empty()) GTEST_SKIP() << "ovl1-phone is not built";
  testing_support::TempDir data;
  const int port = testing_support::free_port();
  sys::SpawnOptions options;
  options.exe = ORVELLA_BIN;
  options.argv = {"Orvella", "--test-allow-loopback", "--port", std::to_string(port)};
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"ORVELLA_DATA_DIR", data.path().string()}};
  options.stdout_fd = sys::DEV_NULL;
  options.stderr_fd = sys::DEV_NULL;
  const auto orvella = sys::ChildProcess::spawn(options);
  ASSERT_TRUE(eventually([&] { return fs::exists(data.path() / "pairing.key"); }, Seconds(20.0)));

  auto phone =
      receiver::test::start_phone({"--data-dir", data.path().string(), "--port",
                                   std::to_string(port), "--size", "640x480", "--seconds", "30"});
  // Streaming: the decoder child runs and its segment exists.
  ASSERT_TRUE(eventually(
      [&] { return maps_a_segment(orvella->pid()) && !children_of(orvella->pid()).empty(); },
      Seconds(30.0)));
  const std::vector<pid_t> children = children_of(orvella->pid());

  const MonoTime asked = mono_now();
  orvella->terminate();
  ASSERT_TRUE(orvella->wait_for(Seconds(20.0)));
  const double took = Seconds(mono_now() - asked).count();
  std::printf("ended %.2f s after SIGTERM\n", took);
  EXPECT_EQ(orvella->exit_code(), 0);  // a normal exit, not the signal
  EXPECT_EQ(segments_of(orvella->pid()), 0);
  for (pid_t child : children) {
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }))
        << "child " << child << " outlived Orvella";
  }
  const auto run = phone.get();
  EXPECT_TRUE(run.summary["closed_by_pc"].get<bool>()) << run.out;
}

}  // namespace
}  // namespace orvella
