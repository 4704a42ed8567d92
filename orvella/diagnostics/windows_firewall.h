#pragma once

// The Windows firewall and network-category checks, as pure functions over the PowerShell
// output, so that they are compiled and tested on every system; platform_win.cpp runs the
// scripts.

#include <string>
#include <string_view>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/diagnostics/report.h"

namespace orvella::diagnostics {

inline constexpr Seconds FIREWALL_QUERY_LIMIT{20.0};
// Only this program, only on Private networks, only from the private and link-local ranges
// (which also covers a phone on another segment of the same site's network).
inline constexpr std::string_view PRIVATE_RANGES =
    "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";
// One line per connection profile: the interface alias, "=" and the network category.
inline constexpr std::string_view NETWORK_CATEGORY_SCRIPT =
    "Get-NetConnectionProfile | ForEach-Object { $_.InterfaceAlias + '=' + $_.NetworkCategory }";

// `text` as a single-quoted PowerShell literal, quotes included. PowerShell takes U+0027 and
// U+2018 to U+201B all for single quotes; each is doubled, and nothing else inside such a
// literal is expanded ($, backtick and double quotes stay as they are).
std::string powershell_literal(std::string_view text);

// The PowerShell script that prints one line per enabled inbound rule that names `program`
// (ignoring case) or lists `port` among its TCP local ports: action, profile, program, local
// ports, protocol, remote addresses and display name, joined by "|", in no defined order.
std::string firewall_query_script(std::string_view program, int port);

// The rule the firewall fix recommends, one line for an admin PowerShell.
std::string firewall_rule_command(std::string_view program);

struct RuleClass {
  std::string state;  // OK, WARN, FAIL or INFO
  std::string text;
  friend bool operator==(const RuleClass&, const RuleClass&) = default;
};

// One line of the firewall query's output. A blocking rule that names this program or port
// and covers Private (or Any) is FAIL: Windows applies block rules before allow rules, so no
// allowing rule can outweigh it.
RuleClass classify_rule(std::string_view line, std::string_view exe, int port);

// The "Firewall" line and a "Firewall rule" line per doubtful rule, from the query's output
// (empty output reads as no matching rule).
void add_firewall_rule_checks(Report& report, std::string_view query_output, std::string_view exe,
                              int port);

// The aliases of the connection profiles that Windows treats as Public, in output order.
std::vector<std::string> public_networks(std::string_view category_output);
// The "Network type" line; nothing for empty output.
void add_network_category_check(Report& report, std::string_view category_output);

}  // namespace orvella::diagnostics
