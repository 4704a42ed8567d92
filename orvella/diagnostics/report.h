#pragma once

// The diagnostics report: named checks in the order they ran, each with a state, a detail and
// a suggested fix, rendered as the plain text the diagnostics dialog shows and copies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::diagnostics {

// A check's state. INFO never makes a report worse.
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view WARN = "warn";
inline constexpr std::string_view FAIL = "fail";
inline constexpr std::string_view INFO = "info";

struct Check {
  std::string name;
  std::string state;  // OK, WARN, FAIL or INFO
  std::string detail;
  std::string fix;  // shown only under WARN and FAIL

  friend bool operator==(const Check&, const Check&) = default;
};

// The phone that was streaming when a report's counters were read.
struct Streaming {
  std::string phone;    // its name
  std::string peer;     // its address
  std::int64_t frames;  // pictures decoded since Start

  friend bool operator==(const Streaming&, const Streaming&) = default;
};

class Report {
 public:
  std::vector<Check> checks;  // in the order added
  // Set when a phone was connected and its pictures arrived: then everything that went wrong
  // before is history, and the report says so.
  std::optional<Streaming> streaming;

  void add(std::string name, std::string_view state, std::string detail, std::string fix = {});
  void add(Check check);
  // FAIL when any check failed, else WARN when any warned, else OK.
  std::string_view worst() const;
  // One line per check, "{glyph} {name}: {detail}", and under a WARN or FAIL with a fix a
  // second line of 8 spaces, "-> " and the fix; no line break at the end. The glyphs are all
  // six characters wide: "[OK]  ", "[WARN]", "[FAIL]", "[INFO]".
  std::string as_text() const;
};

}  // namespace orvella::diagnostics
