/*
 * Sets up usbcap's logging and builds its message text. SetupLogging installs a stderr spdlog
 * logger whose pattern prints a timestamp, a level name from LevelNameFlag and the message, and
 * LogFatal writes through that logger before exiting. WithField appends one key=value field, and
 * Quote wraps the value in double quotes, escaping control bytes and invalid UTF-8 while copying
 * valid multi-byte sequences as they are.
 */
#include "screencapture/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace screencapture {

namespace {

// Prints spdlog's levels under the names usbcap documents; "panic" has no spdlog level and is
// never used.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = levelName(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static std::string_view levelName(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "trace";
      case spdlog::level::debug:
        return "debug";
      case spdlog::level::info:
        return "info";
      case spdlog::level::warn:
        return "warning";
      case spdlog::level::err:
        return "error";
      case spdlog::level::critical:
        return "fatal";
      default:
        return "unknown";
    }
  }
};

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid UTF-8.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // The lead byte picks the length: F0..F4 give four, other bytes from E0 up give three, C2..DF
  // give two, and anything below C2 gives 0.
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text is rejected too, e.g. E2 82 as the last two bytes.
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong three- and four-byte forms, surrogates and values past U+10FFFF.
  if (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;
  // Example: ED A0 80 is rejected here, while ED 9F BF is kept with n = 3.
  if (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0;
  if (n == 4 && c == 0xF0 && byte(i + 1) < 0x90) return 0;
  if (n == 4 && c == 0xF4 && byte(i + 1) >= 0x90) return 0;
  return n;
}

}  // namespace

void SetupLogging() {
  auto logger =
      std::make_shared<spdlog::logger>("usbcap", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The date and time go to milliseconds with the UTC offset, then comes the name that
  // LevelNameFlag prints for '*', then the message text.
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %* %v");
  logger->set_formatter(std::move(formatter));
  // This sets warning on the logger itself, so EnableDebugLogging must run after SetupLogging or
  // this line undoes it.
  logger->set_level(spdlog::level::warn);
  // Every line is flushed at once: the GUI reads stderr live, and a fatal line must be out
  // before the process ends.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void EnableDebugLogging() {
  spdlog::set_level(spdlog::level::debug);
}

void LogFatal(std::string_view message) {
  // Critical passes even at the default warning level, and LevelNameFlag prints it as "fatal".
  spdlog::critical("{}", message);
  spdlog::default_logger_raw()->flush();
  // _Exit skips stdio's own flushing, so the logger and the C stream are both flushed by hand
  // first.
  std::fflush(stderr);
  std::_Exit(1);
}

std::string WithField(std::string_view message, std::string_view key, std::string_view value) {
  std::string out(message);
  out += ' ';
  out += key;
  out += '=';
  // Example: WithField("open failed", "error", "no device") gives open failed error="no device".
  out += Quote(value);
  return out;
}

std::string Quote(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Length(text, i);
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Example: 0x01 becomes \x01, 0x7F becomes \x7f, and a stray 0xFF from invalid UTF-8
        // becomes \xff, its two digits taken from the high and low nibble.
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace screencapture
