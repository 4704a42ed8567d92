/*
 * Tests the LAN-address rules: PeerFilter admission of peer address text, IPv4 parsing and
 * formatting, and VPN and virtual adapter names. It also tests building the LanInterface list from
 * an adapter snapshot and picking the preferred entry. Most tests run from fixed tables. The
 * ThisMachine tests enumerate the real adapters and only check that the result obeys the same
 * rules. The PrintTo overloads give gtest readable output for failing parameters.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "orvella/netinfo/lan.h"

namespace orvella::netinfo {

// Readable failure output for the interface tables.
void PrintTo(const LanInterface& iface, std::ostream* os) {
  *os << '"' << iface.label() << "\" " << iface.network.to_string();
}

namespace {

// ---- admission -------------------------------------------------------------------------

struct AdmissionCase {
  // Address text as a peer would present it, possibly malformed.
  std::string peer;
  // Expected answer of a default PeerFilter.
  bool by_default;
  // Expected answer of PeerFilter(true), which additionally admits loopback.
  bool with_loopback;
};

// Shown in test names: the address text with anything unprintable escaped.
void PrintTo(const AdmissionCase& c, std::ostream* os) {
  *os << '"';
  // Each byte is read as unsigned char, so bytes of 0x80 and above stay positive in isprint and in
  // the shift. An unprintable byte becomes \x and two lowercase hex digits, high nibble first. The
  // embedded NUL prints as \x00, and 0x1F would print as \x1f.
  for (const unsigned char ch : c.peer) {
    if (std::isprint(ch)) {
      *os << ch;
    } else {
      *os << "\\x"
          << "0123456789abcdef"[ch >> 4] << "0123456789abcdef"[ch & 15];
    }
  }
  *os << '"';
}

class Admission : public testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, DecidesByAddressRangeOnly) {
  const AdmissionCase& c = GetParam();
  EXPECT_EQ(PeerFilter().allowed(c.peer), c.by_default) << c.peer;
  EXPECT_EQ(PeerFilter(true).allowed(c.peer), c.with_loopback) << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Admission,
    testing::Values(
        // the private and link-local ranges, including their edges
        AdmissionCase{"10.1.2.3", true, true}, AdmissionCase{"10.0.0.0", true, true},
        AdmissionCase{"10.255.255.255", true, true}, AdmissionCase{"172.16.0.1", true, true},
        AdmissionCase{"172.31.255.255", true, true}, AdmissionCase{"192.168.0.10", true, true},
        AdmissionCase{"169.254.10.20", true, true},
        // just outside them
        AdmissionCase{"172.15.255.255", false, false}, AdmissionCase{"172.32.0.1", false, false},
        AdmissionCase{"192.169.0.1", false, false}, AdmissionCase{"169.255.0.1", false, false},
        AdmissionCase{"11.0.0.1", false, false}, AdmissionCase{"9.255.255.255", false, false},
        // carrier-grade NAT is never local, public and special addresses neither
        AdmissionCase{"100.64.0.1", false, false}, AdmissionCase{"100.127.255.255", false, false},
        AdmissionCase{"100.63.255.255", false, false}, AdmissionCase{"203.0.113.5", false, false},
        AdmissionCase{"8.8.8.8", false, false}, AdmissionCase{"0.0.0.0", false, false},
        AdmissionCase{"255.255.255.255", false, false}, AdmissionCase{"224.0.0.1", false, false},
        // loopback only with the test option, IPv6 never
        AdmissionCase{"127.0.0.1", false, true}, AdmissionCase{"127.255.255.254", false, true},
        AdmissionCase{"::1", false, false}, AdmissionCase{"::ffff:10.1.2.3", false, false},
        AdmissionCase{"::ffff:127.0.0.1", false, false},
        AdmissionCase{"::ffff:a01:203", false, false}, AdmissionCase{"fe80::1", false, false},
        AdmissionCase{"fd00::1", false, false},
        // text that is no (dotted-decimal) address
        AdmissionCase{"", false, false}, AdmissionCase{"not an address", false, false},
        AdmissionCase{"10.1.2", false, false}, AdmissionCase{"10.1.2.3.4", false, false},
        AdmissionCase{"10.1.2.256", false, false}, AdmissionCase{"010.1.2.3", false, false},
        AdmissionCase{" 10.1.2.3", false, false}, AdmissionCase{"10.1.2.3 ", false, false},
        AdmissionCase{"10.1.2.3/8", false, false}, AdmissionCase{"10..2.3", false, false},
        AdmissionCase{"167838211", false, false}, AdmissionCase{"0x0a.1.2.3", false, false},
        AdmissionCase{std::string("10.1.2.3\0", 9), false, false},
        AdmissionCase{"127.0.0.1:7000", false, false}));

TEST(Ipv4Text, RoundTripsEveryOctetWidth) {
  for (const char* text : {"0.0.0.0", "1.22.133.255", "255.255.255.255", "192.168.1.5"}) {
    const auto parsed = parse_ipv4(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_ipv4(*parsed), text);
  }
  EXPECT_EQ(parse_ipv4("192.168.1.5"), 0xC0A80105u);
}

// ---- adapter names ---------------------------------------------------------------------

TEST(VpnNames, MatchBySubstringIgnoringCase) {
  // is_vpn_name matches a hint anywhere in the name, ignoring case. So "mytunnel" and "xtapx" are
  // caught though the match sits inside the name, and "ZeroTier One" despite its capitals.
  const std::vector<std::string> excluded{"vEthernet (Default Switch)",
                                          "Tailscale",
                                          "tun0",
                                          "utun3",
                                          "tap-windows",
                                          "wg0",
                                          "mytunnel",
                                          "xtapx",
                                          "zt7nnig26",
                                          "ZeroTier One",
                                          "Cloudflare WARP",
                                          "NordLynx",
                                          "docker0",
                                          "vboxnet0",
                                          "VirtualBox Host-Only Network",
                                          "VMware Network Adapter VMnet8",
                                          "Npcap Loopback Adapter",
                                          "ppp0",
                                          "ipsec0",
                                          "Hyper-V Virtual Ethernet Adapter",
                                          "FortiClient",
                                          "PANGP Virtual Ethernet Adapter",
                                          "ProtonVPN TUN",
                                          "Mullvad"};
  for (const auto& name : excluded) EXPECT_TRUE(is_vpn_name(name)) << name;

  // Ordinary wired, wireless and bridge names, and the empty name, are not treated as VPNs.
  const std::vector<std::string> kept{"Wi-Fi", "Ethernet", "Ethernet 2", "eth0",    "wlan0",
                                      "en0",   "enp3s0",   "wlp2s0",     "bridge0", ""};
  for (const auto& name : kept) EXPECT_FALSE(is_vpn_name(name)) << name;
}

// A lowered name can only match a hint that has no capital letter, so every hint must be
// lowercase.
TEST(VpnNames, HintsAreLowerCaseSoTheyCanMatchALoweredName) {
  for (std::string_view hint : VPN_HINTS) {
    for (char c : hint) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << hint;
  }
}

// ---- interface list --------------------------------------------------------------------

AdapterAddress v4(std::string address, std::string netmask) {
  // Shorthand for an IPv4 address entry, with the address and netmask both as text.
  return {AddressFamily::ipv4, std::move(address), std::move(netmask)};
}

// A described snapshot, given as adapters with their addresses plus a map from adapter name to
// whether it is up, and the exact list lan_interfaces must build from it.
struct ListCase {
  const char* what;
  AdapterSnapshot snapshot;
  std::vector<LanInterface> expected;
};

// Prints only the description, so failure output stays short.
void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.what;
}

class InterfaceList : public testing::TestWithParam<ListCase> {};

// The whole vector is compared, so order, repeats and each network's prefix all matter.
TEST_P(InterfaceList, KeepsOnlyUsableLocalAddresses) {
  EXPECT_EQ(lan_interfaces(GetParam().snapshot), GetParam().expected);
}

const Ipv4Network NET_192_168_1{0xC0A80100u, 24};

INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceList,
    testing::Values(ListCase{"wifi",
                             {{{"Wi-Fi", {v4("192.168.1.5", "255.255.255.0")}}}, {{"Wi-Fi", true}}},
                             {{"Wi-Fi", "192.168.1.5", NET_192_168_1}}},
                    ListCase{"vpn and virtual switches left out",
                             {{{"vEthernet (Default Switch)", {v4("172.20.0.1", "255.255.240.0")}},
                               {"Tailscale", {v4("192.168.200.3", "255.255.255.0")}},
                               {"wg0", {v4("10.6.0.2", "255.255.255.0")}},
                               {"Ethernet", {v4("10.0.0.7", "255.255.0.0")}}},
                              {{"vEthernet (Default Switch)", true},
                               {"Tailscale", true},
                               {"wg0", true},
                               {"Ethernet", true}}},
                             {{"Ethernet", "10.0.0.7", {0x0A000000u, 16}}}},
                    ListCase{"prefix of 7 bits left out, 8 kept",
                             {{{"eth0", {v4("10.0.0.5", "254.0.0.0")}},
                               {"eth1", {v4("10.9.8.7", "255.0.0.0")}}},
                              {{"eth0", true}, {"eth1", true}}},
                             {{"eth1", "10.9.8.7", {0x0A000000u, 8}}}},
                    ListCase{"down adapter left out",
                             {{{"eth0", {v4("192.168.1.5", "255.255.255.0")}}}, {{"eth0", false}}},
                             {}},
                    ListCase{"adapter without known state left out",
                             {{{"eth0", {v4("192.168.1.5", "255.255.255.0")}}}, {{"eth1", true}}},
                             {}},
                    ListCase{"public, carrier-grade NAT and loopback addresses left out",
                             {{{"eth0", {v4("203.0.113.5", "255.255.255.0")}},
                               {"eth1", {v4("100.64.3.4", "255.192.0.0")}},
                               {"lo", {v4("127.0.0.1", "255.0.0.0")}}},
                              {{"eth0", true}, {"eth1", true}, {"lo", true}}},
                             {}},
                    ListCase{"one entry per qualifying address, in order; others skipped",
                             {{{"eth0",
                                {{AddressFamily::ipv6, "fe80::1", "ffff:ffff:ffff:ffff::"},
                                 v4("192.168.1.5", "255.255.255.0"),
                                 v4("192.168.1.6", ""),
                                 v4("", "255.255.255.0"),
                                 v4("192.168.1.300", "255.255.255.0"),
                                 v4("192.168.1.7", "255.0.255.0"),
                                 v4("203.0.113.9", "255.255.255.0"),
                                 v4("169.254.7.8", "255.255.0.0")}},
                               {"wlan0", {v4("172.16.4.4", "255.240.0.0")}}},
                              {{"eth0", true}, {"wlan0", true}}},
                             {{"eth0", "192.168.1.5", NET_192_168_1},
                              {"eth0", "169.254.7.8", {0xA9FE0000u, 16}},
                              {"wlan0", "172.16.4.4", {0xAC100000u, 12}}}},
                    ListCase{
                        "host bits cleared in the network",
                        {{{"eth0", {v4("172.31.200.77", "255.255.255.252")}}}, {{"eth0", true}}},
                        {{"eth0", "172.31.200.77", {0xAC1FC84Cu, 30}}}},
                    ListCase{"nothing enumerated", {}, {}}),
    [](const testing::TestParamInfo<ListCase>& info) {
      // Parameter names may hold only letters, digits and underscores, so every other character of
      // the description is dropped. "prefix of 7 bits left out, 8 kept" becomes
      // prefixof7bitsleftout8kept.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

// label() is the address, two spaces, then the adapter name in parentheses. The network prints as
// its dotted address and prefix.
TEST(LanInterface, LabelHasTwoSpacesBeforeTheAdapterName) {
  const LanInterface wifi{"Wi-Fi", "192.168.1.5", NET_192_168_1};
  EXPECT_EQ(wifi.label(), "192.168.1.5  (Wi-Fi)");
  EXPECT_EQ(wifi.network.to_string(), "192.168.1.0/24");
}

// ---- preferred entry -------------------------------------------------------------------

TEST(PreferredIndex, PicksTheDefaultRouteAddressElseTheFirst) {
  // preferred_index returns the position of the entry whose address equals the given default-route
  // address. It returns 0 when no entry matches, when there is no route and when the list is
  // empty, so an empty list must be checked before indexing.
  const std::vector<LanInterface> two{{"Ethernet", "10.0.0.7", {0x0A000000u, 16}},
                                      {"Wi-Fi", "192.168.1.5", NET_192_168_1}};
  EXPECT_EQ(preferred_index(two, std::string("192.168.1.5")), 1u);
  EXPECT_EQ(preferred_index(two, std::string("10.0.0.7")), 0u);
  // the route leads through a VPN adapter, which is not in the list
  EXPECT_EQ(preferred_index(two, std::string("100.101.102.103")), 0u);
  EXPECT_EQ(preferred_index(two, std::nullopt), 0u);
  EXPECT_EQ(preferred_index({}, std::string("10.0.0.7")), 0u);
  EXPECT_EQ(preferred_index({}), 0u);
}

// ---- this machine ----------------------------------------------------------------------

TEST(ThisMachine, EnumerationReportsLoopbackWithItsNetmask) {
  const auto snapshot = enumerate_adapters();
  ASSERT_TRUE(snapshot);
  bool found = false;
  for (const Adapter& adapter : snapshot->adapters) {
    ASSERT_TRUE(snapshot->is_up.contains(adapter.name)) << adapter.name;
    for (const AdapterAddress& address : adapter.addresses) {
      if (address.family == AddressFamily::ipv4 && address.address == "127.0.0.1") {
        found = true;
        EXPECT_EQ(address.netmask, "255.0.0.0");
        EXPECT_TRUE(snapshot->is_up.at(adapter.name));
      }
    }
  }
  EXPECT_TRUE(found) << "no adapter with 127.0.0.1";
}

TEST(ThisMachine, InterfaceListFollowsTheRules) {
  // The live list differs from host to host, so only the rules that every entry must obey are
  // checked.
  const auto ifaces = lan_interfaces();
  for (const LanInterface& iface : ifaces) {
    const auto address = parse_ipv4(iface.ip);
    ASSERT_TRUE(address) << iface.ip;
    EXPECT_TRUE(is_local_address(*address)) << iface.label();
    EXPECT_FALSE(is_vpn_name(iface.name)) << iface.label();
    EXPECT_GE(iface.network.prefix, 8);
    // The mask has prefix leading ones; prefix 24 shifts all ones left by 8, giving 0xFFFFFF00.
    // The entry's network must be the address with only those bits kept.
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - iface.network.prefix);
    EXPECT_EQ(*address & mask, iface.network.address) << iface.label();
  }
  // The host may have no default route; any address that is reported must parse as IPv4.
  const auto route = default_route_ip();
  if (route) {
    EXPECT_TRUE(parse_ipv4(*route)) << *route;
  }
  // The chosen index must lie inside the list, or be 0 when the list is empty.
  EXPECT_LE(preferred_index(ifaces), ifaces.empty() ? 0 : ifaces.size() - 1);
}

}  // namespace
}  // namespace orvella::netinfo
