// The Linux firewall check over recorded firewall-cmd outputs and ufw configuration files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvella/diagnostics/linux_firewall.h"
#include "tests/orvella/diagnostics/recorded_system.h"

namespace orvella::diagnostics {
namespace {

using namespace detail;
using test::RecordedSystem;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// Kept as std::string so CMD + " --state" matches the key RecordedSystem builds from a command's
// parts.
const std::string CMD(FIREWALL_CMD);

// `firewall-cmd --zone=Z --list-all` as firewalld 1.3 prints it.
std::string zone_listing(const std::string& name, const std::string& services,
                         const std::string& ports, const std::vector<std::string>& rich = {},
                         const std::string& target = "default") {
  // Every section firewalld prints is present; only target, services, ports and the tab-indented
  // rich rules after "rich rules:" vary between tests.
  std::string s = name + " (active)\n  target: " + target +
                  "\n  icmp-block-inversion: no\n  interfaces: wlp2s0\n  sources: \n"
                  "  services: " +
                  services + "\n  ports: " + ports +
                  "\n  protocols: \n  forward: yes\n  masquerade: no\n  forward-ports: \n"
                  "  source-ports: \n  icmp-blocks: \n  rich rules: \n";
  for (const auto& r : rich) s += "\t" + r + "\n";
  return s;
}

std::string rule_for(const std::string& range, int port = 7000) {
  return "--add-rich-rule='rule family=\"ipv4\" source address=\"" + range + "\" port port=\"" +
         std::to_string(port) + "\" protocol=\"tcp\" accept'";
}

std::string open_fix(const std::string& zone) {
  return "Open it to local networks only: sudo firewall-cmd --permanent --zone=" + zone + " " +
         rule_for("10.0.0.0/8") + " " + rule_for("172.16.0.0/12") + " " +
         rule_for("192.168.0.0/16") + " " + rule_for("169.254.0.0/16") +
         " && sudo firewall-cmd --reload";
}

// The same four ranges as ufw commands, fixed to port 7000 because checks() always asks about that
// port.
const std::string UFW_ALLOW =
    "sudo ufw allow proto tcp from 10.0.0.0/8 to any port 7000 && sudo ufw allow proto tcp from "
    "172.16.0.0/12 to any port 7000 && sudo ufw allow proto tcp from 192.168.0.0/16 to any port "
    "7000 && sudo ufw allow proto tcp from 169.254.0.0/16 to any port 7000";

// The comment lines mention ufw commands and settings, so only the uncommented ENABLED=yes line
// may decide that ufw is on.
const std::string UFW_CONF_ON =
    "# /etc/ufw/ufw.conf\n#\n\n# Set to yes to start on boot. If setting this remotely, be sure "
    "to add a rule\n# to allow your remote connection before starting ufw. Eg: 'ufw allow "
    "22/tcp'\nENABLED=yes\n\n# Please use the 'ufw' command to set the loglevel.\nLOGLEVEL=low\n";
const std::string UFW_CONF_OFF = "ENABLED=no\nLOGLEVEL=low\n";

// Only DEFAULT_INPUT_POLICY varies; the output and forward policies are fixed.
std::string ufw_defaults(const std::string& input_policy) {
  return "# Set the default input policy to ACCEPT, DROP, or REJECT.\nDEFAULT_INPUT_POLICY=\"" +
         input_policy + "\"\nDEFAULT_OUTPUT_POLICY=\"ACCEPT\"\nDEFAULT_FORWARD_POLICY=\"DROP\"\n";
}

// user.rules as ufw writes it, with the given tuple lines.
std::string ufw_rules(const std::vector<std::string>& tuples) {
  std::string s = "*filter\n:ufw-user-input - [0:0]\n:ufw-user-output - [0:0]\n### RULES ###\n\n";
  // Every tuple is followed by the same ACCEPT line, even deny and reject tuples, so the expected
  // results can only come from the tuple text.
  for (const auto& t : tuples) s += "### tuple ### " + t + "\n-A ufw-user-input -j ACCEPT\n\n";
  return s + "### END RULES ###\nCOMMIT\n";
}

class LinuxFirewall : public testing::Test {
 protected:
  RecordedSystem system;
  // Names of the local-network adapters whose firewalld zones are checked.
  std::vector<std::string> lan = {"wlp2s0"};

  void firewalld(const std::string& args, std::string out) {
    system.output(CMD, args, std::move(out));
  }
  // firewalld running with wlp2s0 in the zone "home".
  void firewalld_home(std::string listing) {
    firewalld("--state", "running");
    firewalld("--get-active-zones", "home\n  interfaces: wlp2s0\n");
    firewalld("--zone=home --list-all", std::move(listing));
  }
  std::vector<Check> checks() {
    Report r;
    // Port 7000 throughout; the last argument is the budget shared by all commands, as
    // CommandsShareOneBudget shows.
    add_linux_firewall_checks(r, 7000, lan, system.runner(), system.reader(), Seconds(8.0),
                              Seconds(20.0));
    return r.checks;
  }
};

TEST_F(LinuxFirewall, NothingWhenNeitherCanBeRead) {
  EXPECT_THAT(checks(), IsEmpty());
  // With nothing recorded, --state answers empty, so firewalld probing stops after that one
  // command, and without a ufw.conf there is no ufw line either.
  EXPECT_THAT(system.calls(), ElementsAre(CMD + " --state"));
  // Stopped firewalld prints "not running" on standard error, so its output is empty too.
  firewalld("--get-active-zones", "public\n  interfaces: wlp2s0\n");
  // An active-zone answer alone changes nothing while --state is not "running".
  EXPECT_THAT(checks(), IsEmpty());
}

TEST_F(LinuxFirewall, FirewalldZoneOfTheLocalNetwork) {
  const std::string ok_port = "firewalld (zone home) allows port 7000/tcp.";
  const std::string accept_rule =
      "rule family=\"ipv4\" source address=\"192.168.0.0/16\" port port=\"7000\" "
      "protocol=\"tcp\" accept";
  const std::string reject_rule =
      "rule family=\"ipv4\" port port=\"7000\" protocol=\"tcp\" log prefix=\"port 7000 it's "
      "out\" level=\"info\" reject";
  struct Case {
    const char* what;
    std::string listing;
    Check expected;
  };
  // Worked outcomes: 6990-7010/tcp covers 7000; an ACCEPT target allows everything; 7000/udp and
  // 7001/tcp do not cover 7000/tcp; an IPv6-only drop is ignored; a rejecting rich rule outranks
  // both the open port and an accepting rule, and its fix writes the apostrophe as '\'' inside the
  // quoted rule; an empty listing gives info.
  const Case cases[] = {
      {"the port", zone_listing("home", "ssh", "7000/tcp"), {"Firewall", "ok", ok_port, ""}},
      {"a port range",
       zone_listing("home", "", "80/tcp 6990-7010/tcp"),
       {"Firewall", "ok", ok_port, ""}},
      {"a rich rule that accepts",
       zone_listing("home", "ssh", "", {accept_rule}),
       {"Firewall", "ok",
        "firewalld (zone home) allows port 7000/tcp through the rule " + accept_rule + ".", ""}},
      {"a zone that accepts everything",
       zone_listing("home", "", "", {}, "ACCEPT"),
       {"Firewall", "ok", "firewalld (zone home) accepts every incoming connection.", ""}},
      {"only UDP",
       zone_listing("home", "ssh mdns", "7000/udp 7001/tcp"),
       {"Firewall", "warn", "firewalld (zone home) does not open port 7000/tcp.",
        open_fix("home")}},
      {"an IPv6-only drop does not count",
       zone_listing("home", "", "7000/tcp",
                    {"rule family=\"ipv6\" port port=\"7000\" protocol=\"tcp\" drop"}),
       {"Firewall", "ok", ok_port, ""}},
      {"a rich rule that rejects outweighs the open port",
       zone_listing("home", "", "7000/tcp", {accept_rule, reject_rule}),
       {"Firewall", "fail",
        "firewalld (zone home) blocks port 7000/tcp with the rule " + reject_rule + ".",
        "Remove it: sudo firewall-cmd --permanent --zone=home --remove-rich-rule='rule "
        "family=\"ipv4\" port port=\"7000\" protocol=\"tcp\" log prefix=\"port 7000 it'\\''s "
        "out\" level=\"info\" reject' && sudo firewall-cmd --reload"}},
      {"not a zone listing (timed out)",
       "",
       {"Firewall", "info", "firewalld is running, but zone home could not be read.", ""}},
  };
  for (const Case& c : cases) {
    // firewalld_home overwrites the same three keys each time, so no case sees an earlier listing.
    firewalld_home(c.listing);
    EXPECT_THAT(checks(), ElementsAre(c.expected)) << c.what;
  }
}

TEST_F(LinuxFirewall, FirewalldServiceThatOpensThePort) {
  // The zone lists services only; each is looked up with --info-service, ssh's 22/tcp does not
  // cover the port while orvella's 7000/tcp does, so that service is named.
  firewalld_home(zone_listing("home", "ssh orvella", ""));
  firewalld("--info-service=ssh", "ssh\n  ports: 22/tcp\n  protocols: \n  source-ports: \n");
  firewalld("--info-service=orvella",
            "orvella\n  ports: 7000/tcp 7000/udp\n  protocols: \n  source-ports: \n");
  EXPECT_THAT(checks(), ElementsAre(Check{"Firewall", "ok",
                                          "firewalld (zone home) allows port 7000/tcp through "
                                          "the service orvella.",
                                          ""}));
}

TEST_F(LinuxFirewall, FirewalldZonesFollowTheLocalAdapters) {
  firewalld("--state", "running");
  // Listings for three zones are recorded up front; which ones are read depends on the active-zone
  // answer given below.
  firewalld("--get-default-zone", "public");
  firewalld("--zone=public --list-all", zone_listing("public", "ssh", ""));
  firewalld("--zone=home --list-all", zone_listing("home", "", "7000/tcp"));
  firewalld("--zone=work --list-all", zone_listing("work", "", ""));

  // The adapter is in no active zone: the default zone applies to it.
  firewalld("--get-active-zones", "docker\n  interfaces: docker0\n");
  // wlp2s0 is in no active zone, so the default zone public applies; it lists only ssh and gets
  // the open fix for public.
  EXPECT_THAT(checks(), ElementsAre(Check{"Firewall", "warn",
                                          "firewalld (zone public) does not open port 7000/tcp.",
                                          open_fix("public")}));

  // Newer versions mark the default zone; one line per zone that holds a local adapter.
  lan = {"wlp2s0", "enp3s0"};
  // "home (default)" still names zone home; enp4s0 is not in lan and trusted binds only a source,
  // so just home and work are checked, one Firewall line each.
  firewalld("--get-active-zones",
            "home (default)\n  interfaces: wlp2s0\nwork\n  interfaces: enp3s0 enp4s0\n"
            "trusted\n  sources: 192.168.5.0/24\n");
  const auto two = checks();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].detail, "firewalld (zone home) allows port 7000/tcp.");
  EXPECT_EQ(two[1].detail, "firewalld (zone work) does not open port 7000/tcp.");

  // Zones that cannot be read at all.
  firewalld("--get-active-zones", "");
  // With neither active zones nor a default zone readable, a single info line says so.
  firewalld("--get-default-zone", "");
  EXPECT_THAT(checks(), ElementsAre(Check{"Firewall", "info",
                                          "firewalld is running, but its zones could not be "
                                          "read.",
                                          ""}));
}

TEST_F(LinuxFirewall, CommandsShareOneBudget) {
  firewalld_home(zone_listing("home", "", "7000/tcp"));
  std::vector<Seconds> limits;
  const CommandRunner recorded = system.runner();
  // Wraps the recorded runner to capture the limit each command is given.
  const CommandRunner run = [&](const Command& c, Seconds limit) {
    limits.push_back(limit);
    return recorded(c, limit);
  };
  Report r;
  add_linux_firewall_checks(r, 7000, lan, run, system.reader(), Seconds(8.0), Seconds(0.5));
  ASSERT_EQ(r.checks.size(), 1u);
  ASSERT_EQ(limits.size(), 3u);  // state, active zones, the zone
  // Each command's limit stays within the 0.5 s budget.
  for (Seconds l : limits) EXPECT_LE(l.count(), 0.5);

  // A spent budget asks nothing, and firewalld reads as not there.
  limits.clear();
  Report none;
  // A zero budget runs no command at all, and firewalld is then treated as absent, giving no line.
  add_linux_firewall_checks(none, 7000, lan, run, system.reader(), Seconds(8.0), Seconds(0.0));
  EXPECT_TRUE(limits.empty());
  EXPECT_THAT(none.checks, IsEmpty());
}

TEST_F(LinuxFirewall, UfwFromItsConfiguration) {
  const std::string rules_unreadable_text =
      "ufw is on and refuses incoming connections unless a rule allows them; only root can "
      "read its rules.";
  struct Case {
    const char* what;
    std::string conf;
    std::optional<std::string> defaults;
    std::optional<std::string> rules;  // nullopt: only root can read them
    Check expected;
  };
  // In the first-rule case the udp, out and route: tuples are passed over, so the reject for any
  // protocol wins over the later allow and over the ACCEPT default.
  const Case cases[] = {
      {"off",
       UFW_CONF_OFF,
       ufw_defaults("DROP"),
       std::nullopt,
       {"Firewall", "ok", "ufw is off.", ""}},
      {"on, rules unreadable",
       UFW_CONF_ON,
       ufw_defaults("DROP"),
       std::nullopt,
       {"Firewall", "warn", rules_unreadable_text,
        "If the phone can't connect, allow this port from local networks only: " + UFW_ALLOW}},
      {"on, defaults unreadable too",
       UFW_CONF_ON,
       std::nullopt,
       std::nullopt,
       {"Firewall", "warn", rules_unreadable_text,
        "If the phone can't connect, allow this port from local networks only: " + UFW_ALLOW}},
      {"on, accepting by default",
       UFW_CONF_ON,
       ufw_defaults("ACCEPT"),
       std::nullopt,
       {"Firewall", "ok", "ufw is on and accepts incoming connections by default.", ""}},
      {"a rule for the port from a private range",
       UFW_CONF_ON,
       ufw_defaults("DROP"),
       ufw_rules({"allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in",
                  "allow tcp 7000 0.0.0.0/0 any 192.168.0.0/16 in comment=4f7276656c6c61"}),
       {"Firewall", "ok", "ufw is on and allows port 7000/tcp from 192.168.0.0/16.", ""}},
      {"a range for any protocol, logged",
       UFW_CONF_ON,
       ufw_defaults("DROP"),
       ufw_rules({"allow_log any 80,6990:7010 0.0.0.0/0 any 0.0.0.0/0 in"}),
       {"Firewall", "ok", "ufw is on and allows port 7000/tcp from anywhere.", ""}},
      {"an application rule",
       UFW_CONF_ON,
       ufw_defaults("DROP"),
       ufw_rules({"allow tcp 7000 0.0.0.0/0 any 0.0.0.0/0 Orvella - in"}),
       {"Firewall", "ok", "ufw is on and allows port 7000/tcp from anywhere.", ""}},
      {"rate-limited",
       UFW_CONF_ON,
       ufw_defaults("DROP"),
       ufw_rules({"limit tcp 7000 0.0.0.0/0 any 10.0.0.0/8 in_wlp2s0"}),
       {"Firewall", "ok", "ufw is on and allows port 7000/tcp from 10.0.0.0/8 (rate-limited).",
        ""}},
      {"the first rule for the port decides",
       UFW_CONF_ON,
       ufw_defaults("ACCEPT"),
       ufw_rules({"allow udp 7000 0.0.0.0/0 any 0.0.0.0/0 in",
                  "deny tcp 7000 0.0.0.0/0 any 0.0.0.0/0 out",
                  "route:allow tcp 7000 0.0.0.0/0 any 0.0.0.0/0 in",
                  "reject any 7000 0.0.0.0/0 any 0.0.0.0/0 in",
                  "allow tcp 7000 0.0.0.0/0 any 192.168.0.0/16 in"}),
       {"Firewall", "fail", "ufw is on and blocks port 7000/tcp from anywhere.",
        "Delete that rule (sudo ufw status numbered, then sudo ufw delete with its number), "
        "then allow the port from local networks only: " +
            UFW_ALLOW}},
      {"readable rules without one for the port",
       UFW_CONF_ON,
       ufw_defaults("DROP"),
       ufw_rules({"allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in",
                  "allow tcp 7001:7010 0.0.0.0/0 any 0.0.0.0/0 in"}),
       {"Firewall", "warn", "ufw is on and no rule allows port 7000/tcp.",
        "Allow it from local networks only: " + UFW_ALLOW}},
  };
  for (const Case& c : cases) {
    RecordedSystem fresh;
    // RecordedSystem shares its state through a shared pointer, so assigning a fresh one replaces
    // every recorded file; otherwise a rules file from an earlier case would stay readable.
    system = fresh;
    system.file(std::string(UFW_CONF), c.conf);
    if (c.defaults) system.file(std::string(UFW_DEFAULTS), *c.defaults);
    if (c.rules) system.file(std::string(UFW_USER_RULES), *c.rules);
    EXPECT_THAT(checks(), ElementsAre(c.expected)) << c.what;
  }
}

TEST_F(LinuxFirewall, UfwNextToFirewalld) {
  // Off, ufw adds nothing next to a running firewalld, though on its own it reports "ufw is off.".
  firewalld_home(zone_listing("home", "", "7000/tcp"));
  system.file(std::string(UFW_CONF), UFW_CONF_OFF);
  // A ufw that is off says nothing next to a running firewalld...
  EXPECT_THAT(checks(), ElementsAre(testing::Field(&Check::detail,
                                                   testing::StartsWith("firewalld (zone home)"))));
  // ...but one that is on does.
  system.file(std::string(UFW_CONF), UFW_CONF_ON);
  // ufw is on and no user.rules is recorded, so the second line is the unreadable-rules warning,
  // after firewalld's line.
  system.file(std::string(UFW_DEFAULTS), ufw_defaults("DROP"));
  const auto both = checks();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].detail,
            "ufw is on and refuses incoming connections unless a rule allows them; only root can "
            "read its rules.");
}

TEST(LinuxFirewallParsing, Pieces) {
  // The "(default)" mark is dropped from the name, and a zone bound only by sources gets no
  // interfaces.
  EXPECT_EQ(parse_active_zones("public (default)\n  interfaces: eth0 wlan0\nblock\n  sources: "
                               "203.0.113.0/24\n"),
            (std::vector<ActiveZone>{{"public", {"eth0", "wlan0"}}, {"block", {}}}));

  // Only the "port port=" element counts, not forward-port's port or to-port, and the action is
  // the final word: "accept" inside the quoted log prefix is ignored.
  const RichRule r = parse_rich_rule(
      "rule family=\"ipv4\" source address=\"10.0.0.0/8\" forward-port port=\"80\" "
      "protocol=\"tcp\" to-port=\"8080\" port port=\"7000-7002\" protocol=\"tcp\" log "
      "prefix=\"accept port 9\" limit value=\"1/m\" drop");
  EXPECT_EQ(r.family, "ipv4");
  EXPECT_EQ(r.port, "7000-7002");
  EXPECT_EQ(r.protocol, "tcp");
  EXPECT_EQ(r.action, "drop");
  // A rule that names a service carries no port.
  EXPECT_EQ(parse_rich_rule("rule service name=\"ssh\" accept").port, "");

  for (auto [entry, covers] : std::vector<std::pair<std::string, bool>>{{"7000/tcp", true},
                                                                        {"6999-7000/tcp", true},
                                                                        {"7000-7001/tcp", true},
                                                                        {"7001-7010/tcp", false},
                                                                        {"7000/udp", false},
                                                                        {"7000", false},
                                                                        {"x-7000/tcp", false},
                                                                        {"70000/tcp", false}}) {
    // Entries need /tcp and a numeric port or inclusive range; 7000 without a protocol, a
    // non-numeric start and 70000 all fail.
    EXPECT_EQ(port_entry_covers(entry, 7000), covers) << entry;
  }
  for (auto [dport, covers] : std::vector<std::pair<std::string, bool>>{{"any", true},
                                                                        {"7000", true},
                                                                        {"22,80,7000", true},
                                                                        {"80,6990:7010", true},
                                                                        {"7001:7010", false},
                                                                        {"70000", false},
                                                                        {"", false}}) {
    // In ufw's port field "any", comma lists and inclusive colon ranges cover the port; an empty
    // field does not.
    EXPECT_EQ(ufw_port_covers(dport, 7000), covers) << dport;
  }

  // The later quoted assignment wins over "ENABLED = no" and comes back without quotes; an absent
  // key gives nullopt.
  EXPECT_EQ(config_value("# ENABLED=yes\nENABLED = no\nENABLED='yes'\n", "ENABLED"), "yes");
  EXPECT_EQ(config_value("LOGLEVEL=low\n", "ENABLED"), std::nullopt);

  // Plain words stay as they are; anything else is wrapped in single quotes, with an inner quote
  // written as '\''.
  EXPECT_EQ(shell_quote("home"), "home");
  EXPECT_EQ(shell_quote("my zone"), "'my zone'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // "$(x)" is single-quoted so a shell would not run the substitution.
  EXPECT_EQ(shell_quote("$(x)"), "'$(x)'");
}

}  // namespace
}  // namespace orvella::diagnostics
