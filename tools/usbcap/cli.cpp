/*
 * Reads the command line against a fixed table of flags, printing any error and the flag list to
 * `diag` and returning the parsed `Flags` or a failure. It also turns JSON documents into text for
 * the other commands. `printJSON` writes to standard output and `fail` writes to standard error.
 * Both end through `exitProcess`, which flushes before it leaves.
 */
#include "tools/usbcap/cli.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "screencapture/log.h"

namespace usbcap {

namespace {

using screencapture::common::Fail;
using screencapture::common::Ok;
using screencapture::common::Result;

// One row of the flag table: a switch takes no separate value argument.
struct FlagDef {
  std::string_view name;
  bool isSwitch;
  std::string_view help;
  std::string_view valueKind = "string";  // as the flag list names the value
};

// In name order, as the flag list prints them.
constexpr FlagDef FlagDefs[] = {
    {"audio-fd", false,
     "stream: write the device's sound to this open file descriptor as 48 kHz stereo signed "
     "16-bit little-endian PCM",
     "int"},
    {"pipe", false, "write H.264 to this target; only '-' (stdout) is supported"},
    {"udid", false, "UDID of the device (default: first device found)"},
    {"v", true, "debug logging (stderr)"},
};

// Switches take one line each. A valued flag gets a second, indented line for its help, e.g. "
// -pipe string" then "    \twrite H.264…".
void printFlagList(std::string_view name, std::FILE* diag) {
  fmt::print(diag, "Usage of {}:\n", name);
  for (const FlagDef& flag : FlagDefs) {
    if (flag.isSwitch) {
      fmt::print(diag, "  -{}\t{}\n", flag.name, flag.help);
    } else {
      fmt::print(diag, "  -{} {}\n    \t{}\n", flag.name, flag.valueKind, flag.help);
    }
  }
}

// Only these twelve spellings are accepted; "yes" or "" give nullopt, which the caller reports as
// a parse error.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// A descriptor number: decimal digits only, within int.
std::optional<int> parseDescriptor(std::string_view text) {
  // Nine digits at most keep fd * 10 within int: 999999999 fits, while ten digits are refused.
  // Leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int fd = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

// Compiled once, at program start.
const std::regex UdidPattern{std::string(UdidPatternText)};

}  // namespace

Result<Flags> ParseFlags(std::string_view name, std::span<const std::string> args,
                         std::FILE* diag) {
  Flags flags;
  auto failf = [&](std::string err) {
    fmt::print(diag, "{}\n", err);
    printFlagList(name, diag);
    return Fail<Flags>(std::move(err));
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading '-' ends the flags. Parsing stops there.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string flagName = arg.substr(minuses);
    // "---x", "-=x" and "--=x" are refused here.
    if (flagName.empty() || flagName[0] == '-' || flagName[0] == '=') {
      return failf(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    std::optional<std::string> value;
    // The search starts at 1 because the name is known not to begin with '='. For example,
    // "-pipe=-" gives name "pipe" and value "-".
    if (auto eq = flagName.find('=', 1); eq != std::string::npos) {
      value = flagName.substr(eq + 1);
      flagName.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& candidate : FlagDefs) {
      if (candidate.name == flagName) def = &candidate;
    }
    if (def == nullptr) {
      // "help" and "h" are outside the table. They print only the list, with no error line in
      // front, and still fail.
      if (flagName == "help" || flagName == "h") {
        printFlagList(name, diag);
        return Fail<Flags>("flag: help requested");
      }
      return failf(fmt::format("flag provided but not defined: -{}", flagName));
    }
    // `v` is the only switch in the table, so switches set `flags.v` directly. A switch never
    // takes the next argument: in "-v false", the word "false" ends the flags.
    if (def->isSwitch) {
      if (!value) {
        flags.v = true;
        continue;
      }
      auto parsed = parseBool(*value);
      if (!parsed) {
        return failf(fmt::format("invalid boolean value {} for -{}: parse error",
                                 screencapture::Quote(*value), flagName));
      }
      flags.v = *parsed;
      continue;
    }
    // The next argument is taken as the value even when it starts with '-', so "-pipe -" works.
    if (!value && i < args.size()) value = args[i++];
    if (!value) return failf(fmt::format("flag needs an argument: -{}", flagName));
    // The remaining valued flags are `udid` and `pipe`; when a flag repeats, the last value wins.
    if (flagName == "audio-fd") {
      auto fd = parseDescriptor(*value);
      if (!fd) {
        return failf(fmt::format("invalid value {} for flag -{}: parse error",
                                 screencapture::Quote(*value), flagName));
      }
      flags.audioFd = *fd;
      continue;
    }
    (flagName == "udid" ? flags.udid : flags.pipe) = *value;
  }
  return Ok(std::move(flags));
}

// regex_search matches anywhere in the text unless the pattern anchors itself.
bool UdidMatchesPattern(const std::string& udid) {
  return std::regex_search(udid, UdidPattern);
}

Result<std::string> EncodeJSON(const nlohmann::json& document) {
  std::string encoded;
  try {
    // Text that is not UTF-8 (a product name read byte by byte) becomes U+FFFD rather than
    // failing the whole listing.
    encoded = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail<std::string>(e.what());
  }
  // These characters only occur inside strings in JSON text, so escaping every occurrence is
  // safe; it keeps the output inert when embedded in HTML.
  std::string out;
  // Escaping only lengthens the text, so the output is at least as long as `encoded`.
  out.reserve(encoded.size());
  for (char c : encoded) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return Ok(std::move(out));
}

void printJSON(const nlohmann::json& document) {
  auto encoded = EncodeJSON(document);
  if (!encoded) {
    fmt::print(stderr, "{}\n", encoded.err);
    // Status 2 marks a document that could not be encoded; `fail` exits with 1.
    exitProcess(2);
  }
  fmt::print(stdout, "{}\n", encoded.value);
}

void fail(std::string_view error, std::string_view message) {
  // The error goes to standard error as a single JSON object before the process ends.
  auto encoded = EncodeJSON({{"error_message", message}, {"original_error", error}});
  fmt::print(stderr, "{}\n", encoded.value);
  exitProcess(1);
}

void exitProcess(int status) {
  // std::_Exit runs no atexit handlers and flushes no streams. The logger is flushed first, then
  // stdout and stderr, so nothing buffered is lost.
  if (auto logger = spdlog::default_logger_raw()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace usbcap
