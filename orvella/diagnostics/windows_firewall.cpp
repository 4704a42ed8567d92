/*
 * Builds the PowerShell script that lists inbound firewall rules naming the program or its TCP
 * port, and turns that script's output into report lines. The query prints one "|"-joined line per
 * rule. add_firewall_rule_checks classifies each such line with classify_rule, then adds one
 * summary "Firewall" line and a "Firewall rule" line per WARN rule. powershell_literal quotes the
 * program path both for the query and for the suggested New-NetFirewallRule command. The
 * network-category check works on a separate "alias=Category" output and flags Public networks.
 */
#include "orvella/diagnostics/windows_firewall.h"

#include <algorithm>
#include <array>

#include "orvella/diagnostics/runner.h"

namespace orvella::diagnostics {

namespace {

// U+0027 and the typographic single quotes U+2018 to U+201B, in UTF-8.
constexpr std::array<std::string_view, 5> SINGLE_QUOTES = {"'", "\xE2\x80\x98", "\xE2\x80\x99",
                                                           "\xE2\x80\x9A", "\xE2\x80\x9B"};

char ascii_lower(char c) {
  // Only ASCII letters change, so bytes of multi-byte UTF-8 sequences are compared as they are.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so a length mismatch settles the answer without building the two
  // lowered copies.
  return a.size() == b.size() && lower(a) == lower(b);
}

// `text` cut at every `sep`, at most `max_parts` parts; the last keeps any further separators.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  // Stops one part short of max_parts so that the final push takes the whole remainder:
  // split("a|b|c", '|', 2) gives {"a", "b|c"}. With max_parts 0 or 1 the loop never runs and the
  // result is {text}.
  while (parts.size() + 1 < max_parts) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  // Always pushed, so the result is never empty: "" gives {""}, and "a|" gives {"a", ""}.
  parts.push_back(text);
  return parts;
}

}  // namespace

std::string powershell_literal(std::string_view text) {
  std::string out = "'";
  while (!text.empty()) {
    // Matches a whole quote sequence at the current position, so a three-byte typographic quote is
    // consumed in one step.
    const auto quote = std::find_if(SINGLE_QUOTES.begin(), SINGLE_QUOTES.end(),
                                    [&](std::string_view q) { return text.starts_with(q); });
    if (quote != SINGLE_QUOTES.end()) {
      // Doubling is how a single-quoted literal holds its own quote: it's becomes 'it''s'.
      out.append(*quote).append(*quote);
      text.remove_prefix(quote->size());
    } else {
      // Any other byte is copied alone, so multi-byte UTF-8 characters pass through byte by byte.
      // Empty input gives ''.
      out += text.front();
      text.remove_prefix(1);
    }
  }
  out += '\'';
  return out;
}

std::string firewall_query_script(std::string_view program, int port) {
  // One line without double quotes, so that it passes through a command line unchanged.
  // The output is UTF-8 (without a byte-order mark) so that a program path outside ASCII
  // compares equal to ours; the console's code page would mangle it.
  std::string s;
  s += "$ErrorActionPreference = 'SilentlyContinue'; ";
  s += "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";
  s += "$exe = " + powershell_literal(program) + "; ";
  // std::to_string yields only digits and an optional minus sign, so the single quotes need no
  // escaping here.
  s += "$port = '" + std::to_string(port) + "'; ";
  s += "$ids = @(); ";
  s += "$ids += @(Get-NetFirewallApplicationFilter | Where-Object { $_.Program -ieq $exe } | ";
  s += "ForEach-Object { $_.InstanceID }); ";
  s += "$ids += @(Get-NetFirewallPortFilter | Where-Object { $_.Protocol -eq 'TCP' -and ";
  s += "@($_.LocalPort) -contains $port } | ForEach-Object { $_.InstanceID }); ";
  // A rule that matches both by program and by port is in both lists; -Unique leaves one output
  // line for it.
  s += "foreach ($id in ($ids | Select-Object -Unique)) { ";
  s += "$r = Get-NetFirewallRule -Name $id; ";
  s += "if (-not $r -or $r.Direction -ne 'Inbound' -or $r.Enabled -ne 'True') { continue }; ";
  s += "$a = $r | Get-NetFirewallApplicationFilter; ";
  s += "$p = $r | Get-NetFirewallPortFilter; ";
  s += "$f = $r | Get-NetFirewallAddressFilter; ";
  // The field order is the index order classify_rule reads (0 action through 6 display name). The
  // display name comes last because the split there is capped at seven parts, so a "|" inside the
  // name stays in the name.
  s += "@($r.Action, $r.Profile, $a.Program, (@($p.LocalPort) -join ','), $p.Protocol, ";
  s += "(@($f.RemoteAddress) -join ','), $r.DisplayName) -join '|' }";
  return s;
}

std::string firewall_rule_command(std::string_view program) {
  // The program is a single-quoted literal: in double quotes the admin shell the user pastes
  // this into would expand any $ or backtick in the path.
  return "New-NetFirewallRule -DisplayName \"Orvella\" -Direction Inbound -Program " +
         powershell_literal(program) + " -Protocol TCP -Action Allow -Profile Private " +
         "-RemoteAddress " + std::string(PRIVATE_RANGES);
}

RuleClass classify_rule(std::string_view line, std::string_view exe, int port) {
  // The cap of seven keeps any "|" in the display name inside f[6].
  const std::vector<std::string_view> f = split(line, '|', 7);
  // A malformed line becomes INFO with its raw text; add_firewall_rule_checks reports neither INFO
  // entries nor the lines they came from.
  if (f.size() < 7) return {std::string(INFO), std::string(line)};
  const std::string_view action = f[0], profile = f[1], program = f[2], local_ports = f[3],
                         remote = f[5], name = f[6];

  std::vector<std::string> profiles;
  // Profiles such as "Domain, Private" are trimmed and lowered, so has_profile("private") matches
  // them.
  for (std::string_view p : split(profile, ',', std::string_view::npos)) {
    profiles.push_back(lower(trim(p)));
  }
  const auto has_profile = [&](std::string_view p) {
    return std::find(profiles.begin(), profiles.end(), p) != profiles.end();
  };
  // A port entry counts only when it equals the port text exactly, so a range entry like
  // "8000-9000" does not make the rule specific.
  bool specific = equal_ignoring_case(program, exe);
  for (std::string_view entry : split(local_ports, ',', std::string_view::npos)) {
    specific = specific || trim(entry) == std::to_string(port);
  }

  const std::string desc = "\"" + std::string(name) + "\" (" + std::string(action) + ", profile " +
                           std::string(profile) + ", remote " +
                           (remote.empty() ? std::string("Any") : std::string(remote)) + ")";
  // Any action other than allow counts as blocking. A block that misses this program and port, or
  // covers neither Private nor Any, is only WARN: for example Block on "Public" alone.
  if (!equal_ignoring_case(action, "allow")) {
    const bool blocks_us = specific && (has_profile("private") || has_profile("any"));
    return {std::string(blocks_us ? FAIL : WARN), "Blocking rule " + desc + "."};
  }
  // Checked before the Private case, so an allow rule for "Private, Public" is WARN rather than
  // OK.
  if (has_profile("any") || has_profile("public")) {
    return {std::string(WARN),
            "Rule " + desc + " also opens Orvella on Public networks \u2014 broader than needed."};
  }
  if (has_profile("private") && specific) return {std::string(OK), "Rule " + desc + "."};
  // Also reached by a Private allow rule that names neither this program nor this port.
  return {std::string(INFO), "Rule " + desc + " does not apply to Private networks."};
}

void add_firewall_rule_checks(Report& report, std::string_view query_output, std::string_view exe,
                              int port) {
  std::vector<RuleClass> rules;
  for (std::string_view line : split_lines(query_output)) {
    // Lines without "|", such as blank lines or error text, are dropped. Empty output therefore
    // yields no rules and the WARN summary below.
    if (line.find('|') != std::string_view::npos) rules.push_back(classify_rule(line, exe, port));
  }
  std::vector<std::string> allowing, blocking;
  for (const RuleClass& r : rules) {
    if (r.state == OK) allowing.push_back(r.text);
    if (r.state == FAIL) blocking.push_back(r.text);
  }

  const std::string rule_command = firewall_rule_command(exe);
  // Any FAIL outranks every OK, since the firewall applies block rules first.
  if (!blocking.empty()) {
    std::string fix = "Windows applies block rules before allow rules: remove ";
    fix += blocking.size() == 1 ? "it" : "them";
    fix += " (wf.msc \u25b8 Inbound Rules).";
    // The installer hint is added only when no allow rule exists to fall back on.
    if (allowing.empty()) {
      fix +=
          " Then re-run the installer and tick \u201cAllow Orvella on private networks\u201d, or "
          "in an admin PowerShell run:  " +
          rule_command;
    }
    report.add("Firewall", FAIL, join(blocking, "; "), fix);
  } else if (!allowing.empty()) {
    report.add("Firewall", OK, join(allowing, "; "));
  } else {
    report.add("Firewall", WARN, "No inbound rule allows Orvella on Private networks.",
               "Re-run the installer and tick \u201cAllow Orvella on private networks\u201d, or in "
               "an admin PowerShell run:  " +
                   rule_command);
  }
  // WARN rules are reported after the summary whichever branch ran, including blocking rules that
  // miss this program, port or Private profile.
  for (const RuleClass& r : rules) {
    if (r.state != WARN) continue;
    report.add("Firewall rule", WARN, r.text,
               "Remove it (wf.msc \u25b8 Inbound Rules) and use only the Private, local-subnet "
               "rule above.");
  }
}

std::vector<std::string> public_networks(std::string_view category_output) {
  std::vector<std::string> aliases;
  for (std::string_view line : split_lines(category_output)) {
    // Only lines ending exactly in "=Public" count; the alias is the text before the first "=".
    if (line.ends_with("=Public")) aliases.emplace_back(line.substr(0, line.find('=')));
  }
  return aliases;
}

void add_network_category_check(Report& report, std::string_view category_output) {
  // Whitespace-only output adds no line at all, not even the OK line.
  if (trim(category_output).empty()) return;
  const std::vector<std::string> aliases = public_networks(category_output);
  if (aliases.empty()) {
    report.add("Network type", OK, "The active network(s) are Private/Domain.");
    return;
  }
  report.add("Network type", WARN, "Windows treats this network as Public: " + join(aliases, ", "),
             "On Public networks Windows blocks incoming connections, and Orvella deliberately "
             "stays closed there. Use it on a network you trust (home/office Wi-Fi that Windows "
             "already treats as Private), a personal hotspot, or USB. Don't reclassify a public "
             "network just for this.");
}

}  // namespace orvella::diagnostics
