/*
 * Checks that macos_firewall_check maps the firewall tool's text to one of three fixed Firewall
 * checks. Firewall on gives warn, with a fix that says to allow only this app. Firewall off gives
 * ok. Any other output gives info. The state is recognised regardless of letter case, and empty or
 * unrelated output counts as unreadable.
 */
#include <gtest/gtest.h>

#include "orvella/diagnostics/macos_firewall.h"

namespace orvella::diagnostics {
namespace {

TEST(MacosFirewall, GlobalStateReadsOnOffOrUnknown) {
  const Check on{"Firewall", "warn", "The macOS application firewall is on.",
                 "If the phone can't connect, allow incoming connections for Orvella in System "
                 "Settings \u2192 Network \u2192 Firewall \u2192 Options. Allow only this app "
                 "\u2014 don't turn the firewall off."};
  const Check off{"Firewall", "ok", "The macOS application firewall is off.", ""};
  const Check unknown{"Firewall", "info", "Could not read the firewall state.", ""};
  struct Case {
    std::string output;
    Check expected;
  };
  const Case cases[] = {
      {"Firewall is enabled. (State = 1)", on},
      {"FIREWALL IS ENABLED", on},
      {"Firewall is disabled. (State = 0)", off},
      {"", unknown},  // the tool failed or timed out
      {"socketfilterfw: command not found", unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(macos_firewall_check(c.output), c.expected) << c.output;
}

}  // namespace
}  // namespace orvella::diagnostics
