/*
 * Reads `socketfilterfw --getglobalstate` output by keyword and turns it into one Firewall check:
 * WARN with a fix when on, OK when off, INFO otherwise.
 */
#include "orvella/diagnostics/macos_firewall.h"

#include <algorithm>
#include <string>

namespace orvella::diagnostics {

Check macos_firewall_check(std::string_view global_state) {
  std::string text(global_state);
  // Lowercases ASCII letters only, so "Enabled" or "ENABLED" still matches.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  // Checked first, so output that holds both words reads as on.
  if (text.find("enabled") != std::string::npos) {
    return {"Firewall", std::string(WARN), "The macOS application firewall is on.",
            "If the phone can't connect, allow incoming connections for Orvella in System "
            "Settings \u2192 Network \u2192 Firewall \u2192 Options. Allow only this app \u2014 "
            "don't turn the firewall off."};
  }
  if (text.find("disabled") != std::string::npos) {
    return {"Firewall", std::string(OK), "The macOS application firewall is off.", {}};
  }
  // Empty output from a failed or timed-out run also ends here.
  return {"Firewall", std::string(INFO), "Could not read the firewall state.", {}};
}

}  // namespace orvella::diagnostics
