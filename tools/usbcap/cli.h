#pragma once

// usbcap's command line and its JSON outputs: the flag parser, the device-id check, the
// documents on stdout and the error object on stderr.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "screencapture/common/result.h"

namespace usbcap {

inline constexpr std::string_view Usage =
    "usage: usbcap devices | activate [--udid=X] | stream --pipe - [--udid=X]";
inline constexpr std::string_view UdidPatternText = "^[0-9A-Fa-f-]{24,40}$";

struct Flags {
  std::string udid;
  std::string pipe;
  bool v = false;
  int audioFd = -1;  // --audio-fd: where stream writes the device's sound; none when negative
};

// Go-style flags after the command word: one or two hyphens, "=value" or the next argument,
// the switch v with optional "=true"/"=false", parsing stops at the first non-flag. On an
// error (a help request included) the diagnostic and the flag list go to diag.
screencapture::common::Result<Flags> ParseFlags(std::string_view name,
                                                std::span<const std::string> args, std::FILE* diag);

bool UdidMatchesPattern(const std::string& udid);

// Compact, keys in byte order, "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
screencapture::common::Result<std::string> EncodeJSON(const nlohmann::json& document);

// The document and a line feed on stdout; an encoding error ends the process with status 2.
void printJSON(const nlohmann::json& document);

// The error object on stderr, then status 1.
[[noreturn]] void fail(std::string_view error, std::string_view message);

// Flushes what is buffered and ends the process without running static destructors, which
// threads that are still running (the USB reader) could otherwise trip over.
[[noreturn]] void exitProcess(int status);

}  // namespace usbcap
