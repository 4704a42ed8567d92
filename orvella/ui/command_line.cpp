#include "orvella/ui/command_line.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace orvella::ui {
namespace {

constexpr std::string_view LOOPBACK_FLAG = "--test-allow-loopback";
constexpr std::string_view PORT_FLAG = "--port";
constexpr std::string_view SELFTEST_FLAG = "--selftest";

// A whole number with an optional sign. Values beyond the port range are kept as the nearest
// value outside it (the window clamps them), so a long string of digits cannot overflow.
int parse_port(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool whole =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!whole) {
    throw std::invalid_argument("--port needs a whole number, not '" + std::string(text) + "'");
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range || value > 65536) value = 65536;
  return negative ? -static_cast<int>(value) : static_cast<int>(value);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, bool packaged) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (i == 0) {
      out.rest.emplace_back(arg);
    } else if (arg == LOOPBACK_FLAG) {
      // Taken out either way, so that Qt never sees it; only a development build acts on it.
      out.allow_loopback = !packaged;
    } else if (arg == PORT_FLAG) {
      if (i + 1 >= args.size()) throw std::invalid_argument("--port needs a port number");
      const int port = parse_port(args[++i]);
      out.port = port == 0 ? std::nullopt : std::optional(port);
    } else if (arg.starts_with(std::string(PORT_FLAG) + "=")) {
      const int port = parse_port(arg.substr(PORT_FLAG.size() + 1));
      out.port = port == 0 ? std::nullopt : std::optional(port);
    } else {
      out.rest.emplace_back(arg);
    }
  }
  return out;
}

std::optional<std::filesystem::path> selftest_report(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != SELFTEST_FLAG) continue;
    return i + 1 < args.size() ? std::filesystem::path(args[i + 1])
                               : std::filesystem::path("selftest.json");
  }
  return std::nullopt;
}

}  // namespace orvella::ui
