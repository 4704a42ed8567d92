/*
 * Decides which local IPv4 addresses the PC offers and which peer addresses may connect. Addresses
 * are parsed strictly into host-order numbers and tested against fixed ranges by masking.
 * lan_interfaces keeps only addresses on adapters that are up and not VPN-named, with a parseable
 * contiguous netmask, in a local range and with a prefix of at least 8. preferred_index picks the
 * entry matching the default-route address. PeerFilter applies the same range test to connecting
 * peers, with loopback as a constructor option.
 */
#include "orvella/netinfo/lan.h"

#include <algorithm>
#include <bit>

namespace orvella::netinfo {

namespace {

struct Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

constexpr std::uint32_t mask_of(int prefix) {
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. mask_of(24) is
  // 0xFFFFFF00.
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

constexpr bool in_range(std::uint32_t address, Range range) {
  return (address & mask_of(range.prefix)) == range.base;
}

constexpr std::array<Range, 4> LOCAL_RANGES{{
    {ip(10, 0, 0, 0), 8},
    {ip(172, 16, 0, 0), 12},
    {ip(192, 168, 0, 0), 16},
    {ip(169, 254, 0, 0), 16},
}};
constexpr Range CGNAT{ip(100, 64, 0, 0), 10};
constexpr Range LOOPBACK{ip(127, 0, 0, 0), 8};

// Shorter prefixes are not a LAN anyone pairs a phone on.
constexpr int MIN_PREFIX = 8;

// Prefix length of a contiguous netmask; nullopt for one like 255.0.255.0.
std::optional<int> prefix_of(std::uint32_t netmask) {
  const int ones = std::countl_one(netmask);
  if (mask_of(ones) != netmask) return std::nullopt;
  return ones;
}

}  // namespace

bool is_vpn_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  // This is a substring match, so short hints such as "wg" or "zt" also match any name containing
  // them.
  return std::any_of(VPN_HINTS.begin(), VPN_HINTS.end(),
                     [&](std::string_view hint) { return lower.find(hint) != std::string::npos; });
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t result = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are read per part, so "1234" stops after "123" and then fails the dot
    // check or the end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    // A leading zero reads as octal in some parsers; refusing it keeps one meaning.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    result = (result << 8) | value;
  }
  // Trailing text, even one space, is refused.
  if (pos != text.size()) return std::nullopt;
  return result;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
         std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

bool is_local_address(std::uint32_t address) {
  if (in_range(address, CGNAT)) return false;
  return std::any_of(LOCAL_RANGES.begin(), LOCAL_RANGES.end(),
                     [&](Range range) { return in_range(address, range); });
}

std::string Ipv4Network::to_string() const {
  return format_ipv4(address) + '/' + std::to_string(prefix);
}

std::string LanInterface::label() const {
  return ip + "  (" + name + ")";
}

std::vector<LanInterface> lan_interfaces(const AdapterSnapshot& snapshot) {
  std::vector<LanInterface> result;
  for (const Adapter& adapter : snapshot.adapters) {
    const auto state = snapshot.is_up.find(adapter.name);
    // An adapter missing from is_up counts as down.
    if (state == snapshot.is_up.end() || !state->second) continue;
    if (is_vpn_name(adapter.name)) continue;
    for (const AdapterAddress& entry : adapter.addresses) {
      if (entry.family != AddressFamily::ipv4) continue;
      if (entry.address.empty() || entry.netmask.empty()) continue;
      const auto address = parse_ipv4(entry.address);
      const auto netmask = parse_ipv4(entry.netmask);
      if (!address || !netmask) continue;
      const auto prefix = prefix_of(*netmask);
      if (!prefix) continue;
      if (!is_local_address(*address)) continue;
      if (*prefix < MIN_PREFIX) continue;
      result.push_back(
          LanInterface{adapter.name, entry.address, Ipv4Network{*address & *netmask, *prefix}});
    }
  }
  return result;
}

std::vector<LanInterface> lan_interfaces() {
  const auto snapshot = enumerate_adapters();
  if (!snapshot) return {};
  return lan_interfaces(*snapshot);
}

std::size_t preferred_index(const std::vector<LanInterface>& ifaces,
                            const std::optional<std::string>& route_ip) {
  if (!route_ip) return 0;
  const auto it = std::find_if(ifaces.begin(), ifaces.end(),
                               [&](const LanInterface& iface) { return iface.ip == *route_ip; });
  // Returns 0 both when nothing matches and for an empty list, so callers must check emptiness
  // before indexing.
  return it == ifaces.end() ? 0 : std::size_t(it - ifaces.begin());
}

std::size_t preferred_index(const std::vector<LanInterface>& ifaces) {
  return preferred_index(ifaces, default_route_ip());
}

bool PeerFilter::allowed(std::string_view peer_ip) const {
  // Only dotted-decimal IPv4 parses here, so every IPv6 form (::1, ::ffff:10.0.0.1) is
  // refused: the listener is IPv4-only and this is a guard.
  const auto address = parse_ipv4(peer_ip);
  if (!address) return false;
  // Loopback is decided here because is_local_address would refuse 127/8.
  if (in_range(*address, LOOPBACK)) return _allow_loopback;
  return is_local_address(*address);
}

}  // namespace orvella::netinfo
