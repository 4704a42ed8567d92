// The Windows firewall and network-category checks over recorded PowerShell output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvella/diagnostics/windows_firewall.h"

namespace orvella::diagnostics {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The installed program path and the listening port that every rule line below is judged against.
constexpr std::string_view EXE = R"(C:\Program Files\Orvella\Orvella.exe)";
constexpr int PORT = 7000;

// Rule lines have seven bar-separated fields: action, profile, program, local port, protocol,
// remote address and display name. A line with only six fields comes back as info with the line
// unchanged. The seventh field keeps any further bars, and an empty remote address reads Any.
TEST(ClassifyRule, EveryKindOfLine) {
  struct Case {
    const char* what;
    std::string line;
    RuleClass expected;
  };
  const std::string exe(EXE);
  // In these cases a rule concerns Orvella when its program equals EXE ignoring case, or when its
  // local port list holds 7000 as a whole entry; a range such as 7000-7010 does not count. An
  // allowing rule gives ok when its profile includes Private but not Public, warn when it includes
  // Public or is Any, and info otherwise. A blocking rule gives fail when it concerns Orvella and
  // reaches Private or Any. It gives warn when it is Public only or concerns something else.
  const Case cases[] = {
      {"six fields are left as they are",
       "Allow|Private|" + exe + "|Any|Any|Any",
       {"info", "Allow|Private|" + exe + "|Any|Any|Any"}},
      {"the program's Private rule",
       "Allow|Private|" + exe + "|Any|Any|LocalSubnet|Orvella",
       {"ok", "Rule \"Orvella\" (Allow, profile Private, remote LocalSubnet)."}},
      {"the display name keeps further bars",
       "Allow|Private|" + exe + "|Any|Any|LocalSubnet|Orvella | LAN | only",
       {"ok", "Rule \"Orvella | LAN | only\" (Allow, profile Private, remote LocalSubnet)."}},
      {"the program compares ignoring case; empty remote reads Any",
       R"(allow|Private|c:\program files\orvella\ORVELLA.EXE|Any|Any||Orvella)",
       {"ok", "Rule \"Orvella\" (allow, profile Private, remote Any)."}},
      {"another program on this port",
       R"(Allow|Private|C:\Tools\other.exe|7000|TCP|Any|Other on 7000)",
       {"ok", "Rule \"Other on 7000\" (Allow, profile Private, remote Any)."}},
      {"the port within a list",
       "Allow|Private|Any|80,7000|TCP|Any|Web and Orvella",
       {"ok", "Rule \"Web and Orvella\" (Allow, profile Private, remote Any)."}},
      {"a port range is not the port",
       "Allow|Private|Any|7000-7010|TCP|Any|Range",
       {"info",
        "Rule \"Range\" (Allow, profile Private, remote Any) does not apply to Private "
        "networks."}},
      {"profiles Domain, Private",
       "Allow|Domain, Private|" + exe + "|Any|Any|Any|Orvella",
       {"ok", "Rule \"Orvella\" (Allow, profile Domain, Private, remote Any)."}},
      {"Domain only",
       "Allow|Domain|" + exe + "|Any|Any|Any|Orvella",
       {"info",
        "Rule \"Orvella\" (Allow, profile Domain, remote Any) does not apply to Private "
        "networks."}},
      {"profile Any",
       "Allow|Any|" + exe + "|Any|Any|Any|Orvella",
       {"warn",
        "Rule \"Orvella\" (Allow, profile Any, remote Any) also opens Orvella on Public "
        "networks \u2014 broader than needed."}},
      {"Private and Public",
       "Allow|Private, Public|Any|7000|TCP|Any|Open",
       {"warn",
        "Rule \"Open\" (Allow, profile Private, Public, remote Any) also opens Orvella "
        "on Public networks \u2014 broader than needed."}},
      {"a block of the program on Private",
       "Block|Private|" + exe + "|Any|Any|Any|Block Orvella",
       {"fail", "Blocking rule \"Block Orvella\" (Block, profile Private, remote Any)."}},
      {"a block of the port on Any",
       "Block|Any|Any|7000|TCP|Any|Block 7000",
       {"fail", "Blocking rule \"Block 7000\" (Block, profile Any, remote Any)."}},
      {"a block on Public only leaves Private networks alone",
       "Block|Public|" + exe + "|Any|Any|Any|No Orvella in cafes",
       {"warn", "Blocking rule \"No Orvella in cafes\" (Block, profile Public, remote Any)."}},
      {"a block of something else",
       R"(Block|Private|C:\Tools\other.exe|7000-7010|TCP|Any|Other)",
       {"warn", "Blocking rule \"Other\" (Block, profile Private, remote Any)."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_rule(c.line, EXE, PORT), c.expected) << c.what;
  }
}

// Runs add_firewall_rule_checks for EXE and PORT on a fresh Report and returns just the checks it
// added.
std::vector<Check> firewall_checks(std::string_view output) {
  Report r;
  add_firewall_rule_checks(r, output, EXE, PORT);
  return r.checks;
}

// The fix expected when no rule allows Orvella on Private networks. The addresses are the private
// and link-local IPv4 ranges, and the command text equals firewall_rule_command(EXE).
const std::string INSTALLER_FIX =
    "Re-run the installer and tick \u201cAllow Orvella on private networks\u201d, or in an admin "
    "PowerShell run:  New-NetFirewallRule -DisplayName \"Orvella\" -Direction Inbound -Program "
    "'C:\\Program Files\\Orvella\\Orvella.exe' -Protocol TCP -Action Allow -Profile Private "
    "-RemoteAddress 10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";
// The fix attached to each rule that is reported on its own line because it opens or blocks more
// than needed.
const std::string RULE_FIX =
    "Remove it (wf.msc \u25b8 Inbound Rules) and use only the Private, local-subnet rule above.";

// A rule with profile Any does not count as allowing Orvella on Private networks. So the summary
// warns that no rule does, and the rule itself comes as a second, separate warning.
TEST(FirewallRuleChecks, OneRuleWithProfileAnyWarnsTwice) {
  EXPECT_THAT(
      firewall_checks("Allow|Any|" + std::string(EXE) + "|Any|Any|Any|Orvella"),
      ElementsAre(Check{"Firewall", "warn", "No inbound rule allows Orvella on Private networks.",
                        INSTALLER_FIX},
                  Check{"Firewall rule", "warn",
                        "Rule \"Orvella\" (Allow, profile Any, remote Any) also opens Orvella on "
                        "Public networks \u2014 broader than needed.",
                        RULE_FIX}));
}

// Each allowing rule's description keeps its own full stop and is joined with "; ", giving ".; ".
// Descriptions appear in the order the lines arrive, and the single ok check has no fix. CRLF
// breaks and a trailing break are handled.
TEST(FirewallRuleChecks, AllowingRulesMakeItOkJoinedInQueryOrder) {
  EXPECT_THAT(firewall_checks("Allow|Domain, Private|" + std::string(EXE) +
                              "|Any|Any|Any|Orvella\r\n"
                              "Allow|Private|Any|7000|TCP|LocalSubnet|Port 7000\r\n"),
              ElementsAre(Check{"Firewall", "ok",
                                "Rule \"Orvella\" (Allow, profile Domain, Private, remote Any).; "
                                "Rule \"Port 7000\" (Allow, profile Private, remote LocalSubnet).",
                                ""}));
}

// A blocking rule that reaches Private networks turns the summary into fail. The allowing rule
// beside it is not mentioned, and with one block the fix says "remove it".
TEST(FirewallRuleChecks, ABlockingRuleFailsEvenNextToAnAllowingOne) {
  const std::string exe(EXE);
  EXPECT_THAT(
      firewall_checks("Allow|Private|" + exe + "|Any|Any|Any|Orvella\n" + "Block|Private|" + exe +
                      "|Any|Any|Any|Old block\n"),
      ElementsAre(Check{"Firewall", "fail",
                        "Blocking rule \"Old block\" (Block, profile Private, remote Any).",
                        "Windows applies block rules before allow rules: remove it (wf.msc \u25b8 "
                        "Inbound Rules)."}));

  // Alone, its fix also says how to allow the program afterwards.
  const auto alone = firewall_checks("Block|Any|" + exe + "|Any|Any|Any|B1\nBlock|Private|Any|" +
                                     "7000|TCP|Any|B2");
  // With no allowing rule, all the blocks are joined in one fail check. Its fix says "remove
  // them", then adds the installer advice and the recommended command.
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].state, "fail");
  EXPECT_EQ(alone[0].detail,
            "Blocking rule \"B1\" (Block, profile Any, remote Any).; Blocking rule \"B2\" (Block, "
            "profile Private, remote Any).");
  EXPECT_EQ(alone[0].fix,
            "Windows applies block rules before allow rules: remove them (wf.msc \u25b8 Inbound "
            "Rules). Then re-run the installer and tick \u201cAllow Orvella on private "
            "networks\u201d, or in an admin PowerShell run:  " +
                firewall_rule_command(EXE));
}

// Lines that classify as info, and lines that are no rule at all, add nothing, so only the no-rule
// warning remains; empty output gives the same. A leading byte order mark is skipped. A
// Public-only block adds its own warning after the summary without making it fail.
TEST(FirewallRuleChecks, QuietLinesAndNoOutputLeaveOnlyTheWarning) {
  const Check no_rule{"Firewall", "warn", "No inbound rule allows Orvella on Private networks.",
                      INSTALLER_FIX};
  // A six-field line and a rule for Domain only are not reported; nor is a line without "|".
  EXPECT_THAT(firewall_checks("Allow|Private|x|Any|Any|Any\n"
                              "Allow|Domain|" +
                              std::string(EXE) +
                              "|Any|Any|Any|Office\n"
                              "WARNING: something"),
              ElementsAre(no_rule));
  EXPECT_THAT(firewall_checks(""), ElementsAre(no_rule));  // failed or timed out
  // A blocking rule on Public only is worth a look, but does not fail.
  EXPECT_THAT(
      firewall_checks("\xEF\xBB\xBF"
                      "Block|Public|" +
                      std::string(EXE) + "|Any|Any|Any|Cafe"),
      ElementsAre(no_rule,
                  Check{"Firewall rule", "warn",
                        "Blocking rule \"Cafe\" (Block, profile Public, remote Any).", RULE_FIX}));
}

// powershell_literal wraps the path in single quotes and doubles each single-quote character,
// including U+2018 to U+201B, which PowerShell also accepts as single quotes. Dollar signs,
// subexpressions, backticks and double quotes stay as they are, since a single-quoted PowerShell
// string expands nothing. An empty path becomes ''.
TEST(PowershellQuoting, EverySingleQuoteIsDoubledAndNothingElseTouched) {
  struct Case {
    const char* what;
    std::string path;
    std::string literal;
  };
  const Case cases[] = {
      {"plain", R"(C:\Program Files\Orvella\Orvella.exe)",
       R"('C:\Program Files\Orvella\Orvella.exe')"},
      {"ASCII quote", R"(C:\Users\O'Brien\Orvella.exe)", R"('C:\Users\O''Brien\Orvella.exe')"},
      {"U+2018", "C:\\Users\\O\u2018B\\o.exe", "'C:\\Users\\O\u2018\u2018B\\o.exe'"},
      {"U+2019", "C:\\Users\\O\u2019B\\o.exe", "'C:\\Users\\O\u2019\u2019B\\o.exe'"},
      {"U+201A", "C:\\Users\\O\u201aB\\o.exe", "'C:\\Users\\O\u201a\u201aB\\o.exe'"},
      {"U+201B", "C:\\Users\\O\u201bB\\o.exe", "'C:\\Users\\O\u201b\u201bB\\o.exe'"},
      {"subexpression", R"(C:\$(Remove-Item C:\x)\o.exe)", R"('C:\$(Remove-Item C:\x)\o.exe')"},
      {"backtick and variable", "C:\\a`b\\$env:TEMP\\o.exe", "'C:\\a`b\\$env:TEMP\\o.exe'"},
      {"double quotes (U+201C) are no single quotes", "C:\\\u201cx\u201d\\o.exe",
       "'C:\\\u201cx\u201d\\o.exe'"},
      {"all at once", "C:\\'\u2018\u2019\u201a\u201b$(x)`\\o.exe",
       "'C:\\''\u2018\u2018\u2019\u2019\u201a\u201a\u201b\u201b$(x)`\\o.exe'"},
      {"empty", "", "''"},
  };
  // Checking the exact neighbours of the literal, a space after -Program and "; " after the
  // assignment, shows that it is inserted whole.
  for (const Case& c : cases) {
    EXPECT_EQ(powershell_literal(c.path), c.literal) << c.what;
    // The recommended command and the query carry the same literal, and nothing that a
    // shell would expand around it.
    EXPECT_THAT(firewall_rule_command(c.path), HasSubstr(" -Program " + c.literal + " ")) << c.what;
    EXPECT_THAT(firewall_query_script(c.path, PORT), HasSubstr("$exe = " + c.literal + "; "))
        << c.what;
  }
}

// The recommended rule allows inbound TCP for the program, on the Private profile only, from the
// private and link-local ranges only.
TEST(PowershellQuoting, RecommendedRuleAndQueryScript) {
  EXPECT_EQ(firewall_rule_command(R"(C:\Users\O'Brien\$(calc)\Orvella.exe)"),
            "New-NetFirewallRule -DisplayName \"Orvella\" -Direction Inbound -Program "
            "'C:\\Users\\O''Brien\\$(calc)\\Orvella.exe' -Protocol TCP -Action Allow -Profile "
            "Private -RemoteAddress 10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16");

  // The port is written into the script as single-quoted text, '7123'. The listed parts show how
  // the script works. It finds rules both by program, compared case-insensitively with -ieq, and
  // by a TCP port filter that contains the port. It skips rules that are not inbound or not
  // enabled. It prints each remaining rule as the seven bar-joined fields that classify_rule
  // reads.
  const std::string script = firewall_query_script(R"(C:\O'B\Orvella.exe)", 7123);
  // One line without double quotes passes through a command line unchanged.
  EXPECT_EQ(script.find('"'), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_THAT(script, HasSubstr("$port = '7123'; "));
  for (const char* part :
       {"$ErrorActionPreference = 'SilentlyContinue'", "Get-NetFirewallApplicationFilter",
        "$_.Program -ieq $exe", "Get-NetFirewallPortFilter", "@($_.LocalPort) -contains $port",
        "$_.Protocol -eq 'TCP'", "Get-NetFirewallRule -Name $id", "$r.Direction -ne 'Inbound'",
        "$r.Enabled -ne 'True'", "Get-NetFirewallAddressFilter",
        "@($r.Action, $r.Profile, $a.Program, (@($p.LocalPort) -join ','), $p.Protocol, "
        "(@($f.RemoteAddress) -join ','), $r.DisplayName) -join '|'"}) {
    EXPECT_THAT(script, HasSubstr(part));
  }
}

// public_networks reads name=category lines and returns the Public ones in order; Private and
// DomainAuthenticated are left out. A name ends at its first equals sign and keeps any space
// before it, so "Hotel = Lobby=Public" is listed as "Hotel ".
TEST(NetworkCategory, PublicNetworksWarnAndNothingIsSaidWithoutOutput) {
  EXPECT_THAT(public_networks("Wi-Fi=Private\r\nEthernet 2=Public\r\nHotel = Lobby=Public\r\n"
                              "Office=DomainAuthenticated"),
              ElementsAre("Ethernet 2", "Hotel "));

  // Several Public networks give one warn check that names them, separated by ", ".
  Report warn;
  add_network_category_check(warn, "Wi-Fi=Public\nEthernet 2=Public");
  EXPECT_THAT(
      warn.checks,
      ElementsAre(
          Check{"Network type", "warn", "Windows treats this network as Public: Wi-Fi, Ethernet 2",
                "On Public networks Windows blocks incoming connections, and Orvella "
                "deliberately stays closed there. Use it on a network you trust (home/office "
                "Wi-Fi that Windows already treats as Private), a personal hotspot, or USB. "
                "Don't reclassify a public network just for this."}));

  // With no Public network the result is a single ok check without a fix.
  Report ok;
  add_network_category_check(ok, "Wi-Fi=Private\nOffice=DomainAuthenticated");
  EXPECT_THAT(ok.checks, ElementsAre(Check{"Network type", "ok",
                                           "The active network(s) are Private/Domain.", ""}));

  Report none;
  // Empty output adds no check at all, unlike the firewall rule checks, where it leaves the
  // no-rule warning.
  add_network_category_check(none, "");
  EXPECT_TRUE(none.checks.empty());
}

}  // namespace
}  // namespace orvella::diagnostics
