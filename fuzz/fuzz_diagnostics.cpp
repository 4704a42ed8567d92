// What the diagnostics read from system tools and configuration files (firewall rule names
// come from whatever software is installed), and the PowerShell literal a path becomes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvella/diagnostics/linux_firewall.h"
#include "orvella/diagnostics/macos_firewall.h"
#include "orvella/diagnostics/windows_firewall.h"

namespace {

constexpr std::array<std::string_view, 5> QUOTES = {"'", "\xE2\x80\x98", "\xE2\x80\x99",
                                                    "\xE2\x80\x9A", "\xE2\x80\x9B"};

std::size_t quote_at(std::string_view s, std::size_t i) {
  for (std::string_view q : QUOTES) {
    if (s.substr(i).starts_with(q)) return q.size();
  }
  return 0;
}

// As PowerShell reads a single-quoted literal: two quote characters in a row are one quote
// inside it, a lone one ends it. The literal must end exactly at its last character.
void check_literal(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '\'') __builtin_trap();
  std::size_t i = 1;
  for (;;) {
    if (i >= lit.size()) __builtin_trap();  // never closed
    const std::size_t q = quote_at(lit, i);
    if (q == 0) {
      ++i;
      continue;
    }
    const std::size_t next = quote_at(lit, i + q);
    if (next == 0) break;
    i += q + next;
  }
  if (i + 1 != lit.size()) __builtin_trap();  // ended early: the rest would be code
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvella::diagnostics;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_literal(powershell_literal(text));
  const RuleClass rule = classify_rule(text, text.substr(0, size / 2), 7000);
  if (rule.state != OK && rule.state != WARN && rule.state != FAIL && rule.state != INFO)
    __builtin_trap();
  Report report;
  add_firewall_rule_checks(report, text, "C:\\Orvella.exe", 7000);
  add_network_category_check(report, text);
  macos_firewall_check(text);

  detail::parse_active_zones(text);
  detail::parse_zone(text);
  detail::parse_service_ports(text);
  detail::parse_rich_rule(text);
  detail::port_entry_covers(text, 7000);
  detail::parse_ufw_rules(text);
  detail::ufw_port_covers(text, 7000);
  detail::config_value(text, "ENABLED");
  report.as_text();
  return 0;
}
