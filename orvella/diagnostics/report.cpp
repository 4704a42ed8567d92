/*
 * Keeps checks in the order added; worst() and as_text() only read them.
 */
#include "orvella/diagnostics/report.h"

#include <utility>

namespace orvella::diagnostics {

namespace {

// Any state other than the three named ones, INFO included, gets "[INFO]". "[OK]" is padded with
// two spaces so every glyph is six characters.
std::string_view glyph(std::string_view state) {
  if (state == OK) return "[OK]  ";
  if (state == WARN) return "[WARN]";
  if (state == FAIL) return "[FAIL]";
  return "[INFO]";
}

}  // namespace

void Report::add(std::string name, std::string_view state, std::string detail, std::string fix) {
  checks.push_back(Check{std::move(name), std::string(state), std::move(detail), std::move(fix)});
}

void Report::add(Check check) {
  checks.push_back(std::move(check));
}

// Stops at the first FAIL. INFO and unrecognised states never raise the result above OK.
std::string_view Report::worst() const {
  bool warned = false;
  for (const Check& c : checks) {
    if (c.state == FAIL) return FAIL;
    warned = warned || c.state == WARN;
  }
  return warned ? WARN : OK;
}

std::string Report::as_text() const {
  std::string text;
  for (const Check& c : checks) {
    // The separator goes before every check but the first, so the text never ends in a line break.
    if (!text.empty()) text += '\n';
    text.append(glyph(c.state)).append(" ").append(c.name).append(": ").append(c.detail);
    if ((c.state == WARN || c.state == FAIL) && !c.fix.empty()) {
      text.append("\n        -> ").append(c.fix);
    }
  }
  return text;
}

}  // namespace orvella::diagnostics
