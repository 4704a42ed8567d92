#pragma once

// Logging of usbcap: one line per message on stderr through spdlog's default logger, with
// the level names the helper's users know ("fatal", "warning", ...). Default level warning.

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace screencapture {

// Points spdlog's default logger at stderr (it writes to stdout otherwise, which would mix
// log lines into the H.264 stream) and sets the level to warning. Call first thing in main.
void SetupLogging();

// -v: info and debug messages too.
void EnableDebugLogging();

// Writes one fatal line and ends the process with status 1 right after it. _Exit, because
// abandoned threads (the USB reader) may still run and must not see static destructors.
[[noreturn]] void LogFatal(std::string_view message);

// "message key=\"value\"": a message with one structured field, quoted so that an error text
// with spaces stays one field.
std::string WithField(std::string_view message, std::string_view key, std::string_view value);

// Go-style %q: double quotes around the text, with backslash escapes for quotes, backslashes,
// control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view text);

}  // namespace screencapture
