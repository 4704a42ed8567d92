/*
 * Pins down three things about Report: how worst() ranks the states of the checks added to it, the
 * layout of as_text(), and that each add() appends its check to checks in order. A check is added
 * either as name, state, detail and an optional fix, or as a Check holding those four fields in
 * that order.
 */
#include <gtest/gtest.h>

#include "orvella/diagnostics/report.h"

namespace orvella::diagnostics {
namespace {

// INFO never raises the result, so an empty report and one holding only INFO both rank OK. FAIL
// outranks WARN whatever the order in which they are added.
TEST(Report, WorstIgnoresInfo) {
  struct Case {
    std::vector<std::string_view> states;
    std::string_view worst;
  };
  const Case cases[] = {
      {{}, OK},
      {{INFO}, OK},
      {{OK, INFO}, OK},
      {{OK, WARN, INFO}, WARN},
      {{WARN, FAIL, OK}, FAIL},
      {{INFO, FAIL}, FAIL},
  };
  for (const Case& c : cases) {
    Report r;
    for (std::string_view s : c.states) r.add("x", s, "y");
    EXPECT_EQ(r.worst(), c.worst) << testing::PrintToString(c.states);
  }
}

TEST(Report, TextHasOneLinePerCheckAndFixesOnlyUnderWarnAndFail) {
  struct Case {
    const char* what;
    Check check;
    std::string text;
  };
  // Status tags are padded so the text after them starts in one column; "[OK]   " and "[INFO] "
  // are both seven characters. A fix goes on its own line after eight spaces and "-> ", but only
  // under WARN and FAIL, and an empty fix adds no line.
  const Case cases[] = {
      {"OK with a fix shows no fix",
       {"Listener", "ok", "Orvella is listening.", "Press Start."},
       "[OK]   Listener: Orvella is listening."},
      {"INFO with a fix shows no fix",
       {"Rejected handshakes", "info", "2 (wrong key).", "ignored"},
       "[INFO] Rejected handshakes: 2 (wrong key)."},
      {"WARN with a fix",
       {"Phone connection", "warn", "No phone yet.", "Pair it."},
       "[WARN] Phone connection: No phone yet.\n        -> Pair it."},
      {"FAIL with a fix",
       {"Listener", "fail", "Not started.", "Press Start."},
       "[FAIL] Listener: Not started.\n        -> Press Start."},
      {"FAIL without a fix", {"Video data", "fail", "Nothing.", ""}, "[FAIL] Video data: Nothing."},
  };
  for (const Case& c : cases) {
    Report r;
    r.add(c.check);
    EXPECT_EQ(r.as_text(), c.text) << c.what;
  }
}

TEST(Report, LinesJoinWithoutATrailingBreak) {
  Report r;
  r.add("A", OK, "one");
  r.add("B", WARN, "two", "fix two");
  r.add("C", INFO, "three");
  EXPECT_EQ(r.as_text(),
            "[OK]   A: one\n"
            "[WARN] B: two\n"
            "        -> fix two\n"
            "[INFO] C: three");
  // An empty report yields an empty string, not a lone line break.
  EXPECT_EQ(Report{}.as_text(), "");
  ASSERT_EQ(r.checks.size(), 3u);
  // The check added with WARN is stored with state "warn", so the state constants equal the
  // lowercase state strings.
  EXPECT_EQ(r.checks[1], (Check{"B", "warn", "two", "fix two"}));
}

}  // namespace
}  // namespace orvella::diagnostics
