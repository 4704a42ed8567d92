/*
 * Separates the program's own options from those meant for Qt and builds the help and version
 * texts. parse_command_line walks the arguments once, keeping argv[0] and every unknown argument
 * in order for Qt and stopping early at a help or version flag; selftest_report scans separately
 * for --selftest. Port values go through parse_port, which rejects non-numbers with
 * std::invalid_argument and caps huge values so they cannot overflow.
 */
#include "orvella/ui/command_line.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvella/capture/network.h"

namespace orvella::ui {
namespace {

constexpr std::string_view LOOPBACK_FLAG = "--test-allow-loopback";
constexpr std::string_view PORT_FLAG = "--port";
constexpr std::string_view SELFTEST_FLAG = "--selftest";
constexpr std::string_view HELP_FLAGS[] = {"--help", "-h"};
constexpr std::string_view VERSION_FLAG = "--version";

// A whole number with an optional sign. Values beyond the port range are kept as the nearest
// value outside it (the window clamps them), so a long string of digits cannot overflow.
int parse_port(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Empty text, a bare sign or any other character, such as "12a" or "1.5", throws.
  const bool whole =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!whole) {
    throw std::invalid_argument("--port needs a whole number, not '" + std::string(text) + "'");
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The cap stays out of range yet fits an int: "99999999999" gives 65536 and "-70000" gives
  // -65536.
  if (ec == std::errc::result_out_of_range || value > 65536) value = 65536;
  return negative ? -static_cast<int>(value) : static_cast<int>(value);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, bool packaged) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // argv[0] goes to rest whatever it says, so it is never read as a flag.
    if (i == 0) {
      out.rest.emplace_back(arg);
    } else if (std::ranges::find(HELP_FLAGS, arg) != std::end(HELP_FLAGS)) {
      out.print = CommandLine::Print::help;
      return out;
    } else if (arg == VERSION_FLAG) {
      out.print = CommandLine::Print::version;
      return out;
    } else if (arg == LOOPBACK_FLAG) {
      // Taken out either way, so that Qt never sees it; only a development build acts on it.
      out.allow_loopback = !packaged;
    } else if (arg == PORT_FLAG) {
      // The next argument is taken as the value even when it starts with a dash, so "--port -5"
      // gives -5, and it is skipped by the loop.
      if (i + 1 >= args.size()) throw std::invalid_argument("--port needs a port number");
      const int port = parse_port(args[++i]);
      // "--port 0", "--port -0" and "--port +0" all count as not given.
      out.port = port == 0 ? std::nullopt : std::optional(port);
    } else if (arg.starts_with(std::string(PORT_FLAG) + "=")) {
      // "--port=" with nothing after it reaches parse_port as empty text and throws.
      const int port = parse_port(arg.substr(PORT_FLAG.size() + 1));
      out.port = port == 0 ? std::nullopt : std::optional(port);
    } else {
      out.rest.emplace_back(arg);
    }
  }
  return out;
}

std::string help_text(bool packaged) {
  std::string text =
      "Usage: orvella [--port N] [Qt options]\n"
      "       orvella --selftest [report.json]\n"
      "Shows a live iPhone or iPad screen inside its device frame, for presentations.\n"
      "\n"
      "Options:\n"
      "  --port N                  listen for the phone on TCP port N (kept within 1024 to\n"
      "                            65535; default " +
      std::to_string(capture::DEFAULT_PORT) +
      ")\n"
      "  --selftest [report.json]  check the installation without a phone and without a\n"
      "                            window, write the report (selftest.json by default) and\n"
      "                            exit with 0 when every check passed, 1 otherwise\n";
  if (!packaged) {
    text +=
        "  --test-allow-loopback     also admit a phone on this machine (127.0.0.1), as the\n"
        "                            demo and the tests do\n";
  }
  text +=
      "  -h, --help                print this help and exit\n"
      "  --version                 print the version and exit\n"
      "\n"
      "Every other option goes to Qt, e.g. -platform xcb.\n"
      "ORVELLA_DATA_DIR chooses the folder of this PC's identity and pairing key.\n";
  return text;
}

std::string version_text(std::string_view version) {
  return "Orvella " + std::string(version) + "\n";
}

std::optional<std::filesystem::path> selftest_report(const std::vector<std::string>& args) {
  // Starts at 1 so argv[0] is never taken for the flag; the first --selftest decides, and whatever
  // follows it is taken as the path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != SELFTEST_FLAG) continue;
    return i + 1 < args.size() ? std::filesystem::path(args[i + 1])
                               : std::filesystem::path("selftest.json");
  }
  return std::nullopt;
}

}  // namespace orvella::ui
