#pragma once

// The Linux firewall check, for the firewalls an ordinary user can read: firewalld through its
// command-line client (is it running, and is the port open in the zone of the local network,
// by a port, a service or a rich rule), and ufw from its configuration files (is it on, its
// default for incoming connections, and its rules when they are readable). Each fix opens only
// this port, only to the private and link-local ranges.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/diagnostics/report.h"
#include "orvella/diagnostics/runner.h"

namespace orvella::diagnostics {

inline constexpr std::string_view FIREWALL_CMD = "/usr/bin/firewall-cmd";
inline constexpr std::string_view UFW_CONF = "/etc/ufw/ufw.conf";
inline constexpr std::string_view UFW_DEFAULTS = "/etc/default/ufw";
inline constexpr std::string_view UFW_USER_RULES = "/etc/ufw/user.rules";

// Adds "Firewall" lines: firewalld's when it runs, one per zone checked; ufw's when it is on,
// or when firewalld does not run and ufw's configuration can be read. Nothing when neither
// can be read. `lan_adapters` are the adapters a phone can reach: their firewalld zones are
// checked, or the default zone when none of them is in an active zone. Each command gets
// `limit`, and all of them together `budget`: a firewalld that answers slowly cannot hold the
// report for a limit per zone and service.
void add_linux_firewall_checks(Report& report, int port,
                               const std::vector<std::string>& lan_adapters,
                               const CommandRunner& run, const FileReader& read_file, Seconds limit,
                               Seconds budget);

namespace detail {

// `firewall-cmd --get-active-zones`: each zone name ("public (default)" is "public") with its
// interfaces.
struct ActiveZone {
  std::string name;
  std::vector<std::string> interfaces;
  friend bool operator==(const ActiveZone&, const ActiveZone&) = default;
};
std::vector<ActiveZone> parse_active_zones(std::string_view text);

// `firewall-cmd --zone=Z --list-all`; nullopt when the output has no target (not a zone).
struct ZoneSettings {
  std::string target;
  std::vector<std::string> services;
  std::vector<std::string> ports;  // "7000/tcp", "7000-7010/tcp"
  std::vector<std::string> rich_rules;
};
std::optional<ZoneSettings> parse_zone(std::string_view list_all);

// The "ports:" entries of `firewall-cmd --info-service=S`.
std::vector<std::string> parse_service_ports(std::string_view info_service);

// Whether a firewalld port entry ("7000/tcp", "7000-7010/tcp") opens `port` over TCP.
bool port_entry_covers(std::string_view entry, int port);

// What matters of one rich rule: its family, the port element and the action.
struct RichRule {
  std::string family;    // "ipv4", "ipv6" or empty (both)
  std::string port;      // "7000" or "7000-7010"; empty without a port element
  std::string protocol;  // of the port element
  std::string action;    // "accept", "reject", "drop", "mark" or empty
};
RichRule parse_rich_rule(std::string_view rule);

// One "### tuple ###" line of ufw's user.rules.
struct UfwRule {
  std::string action;     // "allow", "deny", "reject" or "limit" ("_log" suffixes removed)
  std::string proto;      // "tcp", "udp", "any", ...
  std::string dport;      // "any", "7000", "7000:7010", "80,443"
  std::string src;        // "0.0.0.0/0" for anywhere
  std::string direction;  // "in", "in_eth0", "out", ...
  friend bool operator==(const UfwRule&, const UfwRule&) = default;
};
// Rules in the file's order, which is the order ufw applies them in; route rules left out.
std::vector<UfwRule> parse_ufw_rules(std::string_view user_rules);
// Whether a ufw port field opens `port`.
bool ufw_port_covers(std::string_view dport, int port);

// The value of `KEY=value` in a shell-style configuration file (the last one wins), without
// surrounding quotes; nullopt when the key is absent.
std::optional<std::string> config_value(std::string_view text, std::string_view key);

// A word safe to paste into a shell: unchanged when harmless, else single-quoted.
std::string shell_quote(std::string_view word);

}  // namespace detail
}  // namespace orvella::diagnostics
