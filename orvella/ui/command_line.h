#pragma once

// The GUI program's own options, taken out of the command line before the rest goes to Qt:
//   --test-allow-loopback   also admit phones on 127.0.0.1 (tests, the demo); a packaged
//                           release ignores it
//   --port N                the port to listen on at start (0 counts as not given); the main
//                           window keeps it within 1024..65535
//   -h, --help, --version   print the options or the version and exit, with no window and no
//                           display needed
// The build self-test's --selftest is read before these (selftest_report).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::ui {

struct CommandLine {
  // Asked to print something instead of starting.
  enum class Print { nothing, help, version };

  bool allow_loopback = false;
  std::optional<int> port;        // none when not given, or given as 0
  std::vector<std::string> rest;  // everything else, in order, argv[0] first: for Qt
  Print print = Print::nothing;
};

// `args` is the whole command line, argv[0] first. Also takes "--port=N". Reading stops at the
// first --help, -h or --version, as if the program acted on it there. Throws
// std::invalid_argument with a text for the user when --port has no value or one that is not a
// whole number.
CommandLine parse_command_line(const std::vector<std::string>& args, bool packaged);

// What --help prints: the options as the manual page gives them. A packaged release, which
// ignores --test-allow-loopback, does not offer it.
std::string help_text(bool packaged);

// What --version prints: "Orvella {version}" and a line end.
std::string version_text(std::string_view version);

// Where the build self-test writes its report when `--selftest [path]` is anywhere on the command
// line (argv[0] first): the argument after it, or "selftest.json" in the working folder when
// none follows. None when the option is absent: the program runs as usual.
std::optional<std::filesystem::path> selftest_report(const std::vector<std::string>& args);

}  // namespace orvella::ui
