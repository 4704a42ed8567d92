/*
 * Reads the Linux firewall's state as text and decides whether a phone on a local network can
 * reach the receiver's TCP port. add_linux_firewall_checks asks firewalld first, through a runner
 * held to one shared deadline: its state, the active zones that carry a LAN adapter (or else the
 * default zone), each zone's listing and the ports of its services. Then it reads ufw's config,
 * its rule file and its defaults. The detail parsers turn each output or file into plain values,
 * and each WARN or FAIL line carries shell commands that open the port only to the ranges in
 * PRIVATE_RANGE_LIST.
 */
#include "orvella/diagnostics/linux_firewall.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace orvella::diagnostics {

namespace detail {

namespace {

// The three private IPv4 ranges plus link-local, the sources every suggested fix opens the port
// to.
constexpr std::array<std::string_view, 4> PRIVATE_RANGE_LIST = {"10.0.0.0/8", "172.16.0.0/12",
                                                                "192.168.0.0/16", "169.254.0.0/16"};

std::optional<int> parse_port(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "70a" stops early at 'a' and is refused, as is a value too
  // big for int.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // A leading minus parses, so "-5" is refused here instead.
  if (value < 0 || value > 65535) return std::nullopt;
  return value;
}

// "7000" or "7000{sep}7010" covering `port`.
bool range_covers(std::string_view range, char sep, int port) {
  // Without the separator the whole text is both ends: "7000" covers only 7000, "7000-7010" covers
  // 7005, and "7010-7000" covers nothing because low exceeds high.
  const auto at = range.find(sep);
  const auto low = parse_port(range.substr(0, at));
  const auto high = at == std::string_view::npos ? low : parse_port(range.substr(at + 1));
  return low && high && *low <= port && port <= *high;
}

// Splits on spaces and tabs only and drops empty pieces, so runs of blanks collapse and blank text
// gives no words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// firewall-cmd prints headings at the left margin and their attributes indented beneath them; the
// parsers tell the two apart this way.
bool indented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// "key: values" of an indented line of firewall-cmd's listings.
std::optional<std::pair<std::string, std::string>> key_line(std::string_view line) {
  // The split is at the first colon: "  ports: 7000/tcp 8000-8010/tcp" gives ("ports", "7000/tcp
  // 8000-8010/tcp"). A line with no colon yields nothing.
  const std::string text = trim(line);
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), trim(std::string_view(text).substr(colon + 1))};
}

}  // namespace

std::vector<ActiveZone> parse_active_zones(std::string_view text) {
  std::vector<ActiveZone> zones;
  for (std::string_view line : split_lines(text)) {
    if (trim(line).empty()) continue;
    // Each unindented line opens a new zone; the indented lines that follow describe it.
    if (!indented(line)) {
      std::string name = trim(line);
      // Newer versions mark the default zone: "public (default)".
      if (const auto paren = name.find(" ("); paren != std::string::npos) name.resize(paren);
      zones.push_back(ActiveZone{name, {}});
      continue;
    }
    const auto kv = key_line(line);
    // An interfaces line seen before any zone heading has no zone to belong to and is dropped.
    if (kv && kv->first == "interfaces" && !zones.empty()) {
      for (std::string& w : words(kv->second)) zones.back().interfaces.push_back(std::move(w));
    }
  }
  return zones;
}

// Null unless a target line was seen, so empty output from a failed or timed-out command reads as
// an unreadable zone, not as a zone with no openings.
std::optional<ZoneSettings> parse_zone(std::string_view list_all) {
  ZoneSettings zone;
  bool has_target = false;
  for (std::string_view line : split_lines(list_all)) {
    if (!indented(line)) continue;  // the heading: "public (active)"
    const std::string text = trim(line);
    // Rich rules are kept whole and parsed later by parse_rich_rule; a later key of the same name
    // replaces an earlier one.
    if (text.starts_with("rule ")) {
      zone.rich_rules.push_back(text);
      continue;
    }
    const auto kv = key_line(line);
    if (!kv) continue;
    if (kv->first == "target") {
      zone.target = kv->second;
      has_target = true;
    } else if (kv->first == "services") {
      zone.services = words(kv->second);
    } else if (kv->first == "ports") {
      zone.ports = words(kv->second);
    }
  }
  if (!has_target) return std::nullopt;
  return zone;
}

// Only the first indented "ports:" line counts; a service with none, or empty output, gives no
// ports.
std::vector<std::string> parse_service_ports(std::string_view info_service) {
  for (std::string_view line : split_lines(info_service)) {
    if (!indented(line)) continue;
    const auto kv = key_line(line);
    if (kv && kv->first == "ports") return words(kv->second);
  }
  return {};
}

bool port_entry_covers(std::string_view entry, int port) {
  const auto slash = entry.find('/');
  // Only TCP entries count: "7000-7010/tcp" covers 7005, "7000/udp" and an entry without a slash
  // never do.
  if (slash == std::string_view::npos || entry.substr(slash + 1) != "tcp") return false;
  return range_covers(entry.substr(0, slash), '-', port);
}

RichRule parse_rich_rule(std::string_view rule) {
  // Elements ("rule", "source", "port", "accept", ...) each followed by key="value"
  // attributes; values may hold spaces (a log prefix), so quotes are honoured.
  RichRule out;
  std::string element;
  std::size_t i = 0;
  while (i < rule.size()) {
    while (i < rule.size() && rule[i] == ' ') ++i;
    if (i >= rule.size()) break;
    std::string key;
    std::string value;
    bool is_attribute = false;
    while (i < rule.size() && rule[i] != ' ') {
      // Only the first '=' of a token splits it; any later one goes into the value.
      if (rule[i] == '=' && !is_attribute) {
        is_attribute = true;
        ++i;
        if (i < rule.size() && (rule[i] == '"' || rule[i] == '\'')) {
          const char quote = rule[i++];
          const auto close = rule.find(quote, i);
          // An unclosed quote takes the rest of the rule as the value.
          const auto end = close == std::string_view::npos ? rule.size() : close;
          value.append(rule.substr(i, end - i));
          // Text after the closing quote, up to the next space, is appended to the same value.
          i = close == std::string_view::npos ? rule.size() : close + 1;
        }
        continue;
      }
      (is_attribute ? value : key) += rule[i++];
    }
    if (!is_attribute) {
      element = key;
      // When several action elements appear, the last one wins.
      if (key == "accept" || key == "reject" || key == "drop" || key == "mark") out.action = key;
      continue;
    }
    if (element == "rule" && key == "family") out.family = value;
    if (element == "port" && key == "port") out.port = value;
    if (element == "port" && key == "protocol") out.protocol = value;
  }
  return out;
}

std::vector<UfwRule> parse_ufw_rules(std::string_view user_rules) {
  constexpr std::string_view TUPLE = "### tuple ### ";
  std::vector<UfwRule> rules;
  for (std::string_view line : split_lines(user_rules)) {
    if (!line.starts_with(TUPLE)) continue;
    std::vector<std::string> f = words(line.substr(TUPLE.size()));
    std::erase_if(f, [](const std::string& w) { return w.starts_with("comment="); });
    // action proto dport dst sport src [dapp sapp] direction
    if (f.size() != 7 && f.size() != 9) continue;
    std::string action = f[0];
    if (action.starts_with("route:")) continue;  // forwarded traffic, not ours
    // A logging suffix is cut off, so "allow_log" reads as "allow".
    if (const auto log = action.find('_'); log != std::string::npos) action.resize(log);
    rules.push_back(UfwRule{action, f[1], f[2], f[5], f.back()});
  }
  return rules;
}

// dport is a comma list of ports or colon ranges: "7000:7010,8000" covers 7005 and 8000, and an
// empty dport covers nothing.
bool ufw_port_covers(std::string_view dport, int port) {
  if (dport == "any") return true;
  while (!dport.empty()) {
    const auto comma = dport.find(',');
    if (range_covers(dport.substr(0, comma), ':', port)) return true;
    if (comma == std::string_view::npos) break;
    dport.remove_prefix(comma + 1);
  }
  return false;
}

// The last assignment of `key` wins, lines starting with '#' are skipped, and one pair of matching
// quotes is stripped: ENABLED="yes" gives yes. Null when the key never appears.
std::optional<std::string> config_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  for (std::string_view line : split_lines(text)) {
    const std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos || trim(std::string_view(t).substr(0, eq)) != key) continue;
    std::string v = trim(std::string_view(t).substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    value = v;
  }
  return value;
}

std::string shell_quote(std::string_view word) {
  // Words of letters, digits and the listed punctuation pass unchanged; anything else, and the
  // empty word, is single-quoted.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.,:/=@%+").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace detail

namespace {

using namespace detail;

std::string tcp_port(int port) {
  return std::to_string(port) + "/tcp";
}

// One firewall-cmd with an --add-rich-rule per range in PRIVATE_RANGE_LIST, then a reload so the
// permanent rules take effect. The zone is shell-quoted; each rule sits in single quotes with
// double-quoted attributes.
std::string firewalld_open_fix(const std::string& zone, int port) {
  std::string fix =
      "Open it to local networks only: sudo firewall-cmd --permanent --zone=" + shell_quote(zone);
  for (std::string_view range : PRIVATE_RANGE_LIST) {
    fix += " --add-rich-rule='rule family=\"ipv4\" source address=\"" + std::string(range) +
           "\" port port=\"" + std::to_string(port) + "\" protocol=\"tcp\" accept'";
  }
  return fix + " && sudo firewall-cmd --reload";
}

// One ufw allow per range, joined with && so the chain stops at the first command that fails.
std::string ufw_allow_commands(int port) {
  std::string cmds;
  for (std::string_view range : PRIVATE_RANGE_LIST) {
    if (!cmds.empty()) cmds += " && ";
    cmds += "sudo ufw allow proto tcp from " + std::string(range) + " to any port " +
            std::to_string(port);
  }
  return cmds;
}

// A rule without a family applies to both families, so only an ipv6 rule is excluded. A TCP port
// attribute is required, so rules that name a service or only a source never count.
bool rich_rule_covers(const RichRule& r, int port) {
  return r.family != "ipv6" && r.protocol == "tcp" && !r.port.empty() &&
         range_covers(r.port, '-', port);
}

// One zone's line; `zone_output` is its --list-all.
Check firewalld_zone_check(const std::string& zone, std::string_view zone_output, int port,
                           const CommandRunner& run, Seconds limit) {
  const std::string where = "firewalld (zone " + zone + ")";
  const std::optional<ZoneSettings> settings = parse_zone(zone_output);
  if (!settings) {
    return {"Firewall",
            std::string(INFO),
            "firewalld is running, but zone " + zone + " could not be read.",
            {}};
  }
  // Rich rules that reject or drop come before every allowing port, service or target.
  for (const std::string& text : settings->rich_rules) {
    const RichRule r = parse_rich_rule(text);
    // A blocking rich rule wins even when the zone's target or an open port would otherwise accept
    // the connection.
    if (rich_rule_covers(r, port) && (r.action == "reject" || r.action == "drop")) {
      return {"Firewall", std::string(FAIL),
              where + " blocks port " + tcp_port(port) + " with the rule " + text + ".",
              "Remove it: sudo firewall-cmd --permanent --zone=" + shell_quote(zone) +
                  " --remove-rich-rule=" + shell_quote(text) + " && sudo firewall-cmd --reload"};
    }
  }
  if (settings->target == "ACCEPT") {
    return {"Firewall", std::string(OK), where + " accepts every incoming connection.", {}};
  }
  for (const std::string& entry : settings->ports) {
    if (port_entry_covers(entry, port)) {
      return {"Firewall", std::string(OK), where + " allows port " + tcp_port(port) + ".", {}};
    }
  }
  for (const std::string& service : settings->services) {
    // One command per service, each within `limit`; empty or failed output yields no ports, and
    // the search moves on to the next service.
    const std::string info = run({std::string(FIREWALL_CMD), "--info-service=" + service}, limit);
    for (const std::string& entry : parse_service_ports(info)) {
      if (port_entry_covers(entry, port)) {
        return {"Firewall",
                std::string(OK),
                where + " allows port " + tcp_port(port) + " through the service " + service + ".",
                {}};
      }
    }
  }
  for (const std::string& text : settings->rich_rules) {
    const RichRule r = parse_rich_rule(text);
    // Only the port and protocol are compared, so an accepting rule limited to a source range also
    // counts as opening the port.
    if (rich_rule_covers(r, port) && r.action == "accept") {
      return {"Firewall",
              std::string(OK),
              where + " allows port " + tcp_port(port) + " through the rule " + text + ".",
              {}};
    }
  }
  return {"Firewall", std::string(WARN), where + " does not open port " + tcp_port(port) + ".",
          firewalld_open_fix(zone, port)};
}

// True when firewalld runs (and its lines were added).
bool add_firewalld_checks(Report& report, int port, const std::vector<std::string>& lan_adapters,
                          const CommandRunner& run, Seconds limit) {
  const std::string cmd(FIREWALL_CMD);
  // Any answer other than exactly "running", including empty output after a time limit, reads as
  // firewalld absent, and ufw is then checked on its own.
  if (run({cmd, "--state"}, limit) != "running") return false;

  // The zones of the adapters a phone can reach; interfaces in no zone get the default one.
  std::vector<std::string> zones;
  for (const ActiveZone& z : parse_active_zones(run({cmd, "--get-active-zones"}, limit))) {
    // A zone is kept when any of its interfaces is one a phone can reach.
    const bool carries_lan =
        std::any_of(z.interfaces.begin(), z.interfaces.end(), [&](const std::string& i) {
          return std::find(lan_adapters.begin(), lan_adapters.end(), i) != lan_adapters.end();
        });
    if (carries_lan) zones.push_back(z.name);
  }
  if (zones.empty()) {
    const std::string fallback = run({cmd, "--get-default-zone"}, limit);
    // An empty answer, or one holding whitespace, is not a single zone name; it is reported as
    // unreadable, and true is still returned because firewalld does run.
    if (fallback.empty() || fallback.find_first_of(" \t\n") != std::string::npos) {
      report.add("Firewall", INFO, "firewalld is running, but its zones could not be read.");
      return true;
    }
    zones.push_back(fallback);
  }
  for (const std::string& zone : zones) {
    // One listing per zone, and each zone adds a Firewall line of its own.
    const std::string listing = run({cmd, "--zone=" + zone, "--list-all"}, limit);
    report.add(firewalld_zone_check(zone, listing, port, run, limit));
  }
  return true;
}

Check ufw_check(bool enabled, const FileReader& read_file, int port) {
  if (!enabled) return {"Firewall", std::string(OK), "ufw is off.", {}};
  const std::string port_text = tcp_port(port);
  const std::string allow = ufw_allow_commands(port);

  // Only root can read the rules as ufw installs them; the port may well be open then.
  const std::optional<std::string> rules = read_file(std::string(UFW_USER_RULES));
  // Null when the file cannot be read, which skips the rule scan and leaves the verdict to the
  // default policy.
  if (rules) {
    // ufw applies its rules in order; the first one for this port decides.
    for (const UfwRule& r : parse_ufw_rules(*rules)) {
      // Only incoming rules for tcp or any protocol that cover the port are considered; the first
      // one found decides.
      if (!r.direction.starts_with("in") || (r.proto != "tcp" && r.proto != "any") ||
          !ufw_port_covers(r.dport, port)) {
        continue;
      }
      const std::string from = r.src == "0.0.0.0/0" ? "anywhere" : r.src;
      // "limit" still admits the connection, at a limited rate; any other action, such as deny or
      // reject, blocks it.
      if (r.action == "allow" || r.action == "limit") {
        return {"Firewall",
                std::string(OK),
                "ufw is on and allows port " + port_text + " from " + from +
                    (r.action == "limit" ? " (rate-limited)." : "."),
                {}};
      }
      return {"Firewall", std::string(FAIL),
              "ufw is on and blocks port " + port_text + " from " + from + ".",
              "Delete that rule (sudo ufw status numbered, then sudo ufw delete with its "
              "number), then allow the port from local networks only: " +
                  allow};
    }
  }
  const std::optional<std::string> defaults = read_file(std::string(UFW_DEFAULTS));
  const std::optional<std::string> policy =
      defaults ? config_value(*defaults, "DEFAULT_INPUT_POLICY") : std::nullopt;
  // A missing defaults file or a missing key gives no policy, and that never equals ACCEPT.
  if (policy == "ACCEPT") {
    return {
        "Firewall", std::string(OK), "ufw is on and accepts incoming connections by default.", {}};
  }
  // The rules were readable and none covered the port, so the port is known to be closed unless
  // the policy accepts.
  if (rules) {
    return {"Firewall", std::string(WARN), "ufw is on and no rule allows port " + port_text + ".",
            "Allow it from local networks only: " + allow};
  }
  // Neither rules nor an accepting policy could be read, so the verdict stays a warning with the
  // same allow commands.
  return {"Firewall", std::string(WARN),
          "ufw is on and refuses incoming connections unless a rule allows them; only root can "
          "read its rules.",
          "If the phone can't connect, allow this port from local networks only: " + allow};
}

}  // namespace

void add_linux_firewall_checks(Report& report, int port,
                               const std::vector<std::string>& lan_adapters,
                               const CommandRunner& run, const FileReader& read_file, Seconds limit,
                               Seconds budget) {
  const MonoTime deadline = mono_now() + std::chrono::duration_cast<MonoClock::duration>(budget);
  // Every command gets the shorter of its own limit and the time left in `budget`: with a 5 s
  // budget and 3 s limits, a command started after 4 s gets 1 s.
  const CommandRunner within_budget = [&](const Command& command, Seconds command_limit) {
    const Seconds left = deadline - mono_now();
    // Once the budget is spent, no command runs, and the empty result reads as unknown.
    if (left <= Seconds(0)) return std::string();  // read as unknown, like a time limit
    return run(command, std::min(command_limit, left));
  };
  const bool firewalld = add_firewalld_checks(report, port, lan_adapters, within_budget, limit);
  const std::optional<std::string> conf = read_file(std::string(UFW_CONF));
  // Without a readable ufw config, no ufw line is added.
  if (!conf) return;
  const std::optional<std::string> enabled = config_value(*conf, "ENABLED");
  // Only "yes" or "true" count as on; a missing or other value reads as off.
  const bool on = enabled && (*enabled == "yes" || *enabled == "true");
  // Next to a running firewalld, a ufw that is off is only noise.
  if (on || !firewalld) report.add(ufw_check(on, read_file, port));
}

}  // namespace orvella::diagnostics
