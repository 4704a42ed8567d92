#pragma once

// Which local networks the PC is on, and which peers may connect. Peers are admitted by
// address range alone; the interface list is what the pairing dialog offers and diagnostics
// shows, without VPN, overlay, virtual-machine and capture adapters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvella::netinfo {

// Name fragments (lower case) that mark an adapter as VPN, overlay, virtual machine,
// container, loopback or packet capture.
inline constexpr std::array<std::string_view, 36> VPN_HINTS{
    "utun",      "ipsec",           "ppp",      "tun",       "tap",        "wg",
    "wireguard", "tailscale",       "nordlynx", "nordvpn",   "vpn",        "proton",
    "mullvad",   "zerotier",        "zt",       "openvpn",   "anyconnect", "cisco",
    "forti",     "globalprotect",   "pangp",    "hamachi",   "radmin",     "expressvpn",
    "surfshark", "cloudflare warp", "warp",     "vethernet", "hyper-v",    "vmware",
    "vmnet",     "virtualbox",      "vboxnet",  "docker",    "loopback",   "npcap",
};

// True when the lower-cased adapter name contains any of VPN_HINTS.
bool is_vpn_name(std::string_view name);

// Strict dotted decimal (four decimal parts 0-255, no leading zeros, nothing else), as a
// host-order number.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// 10/8, 172.16/12, 192.168/16 or 169.254/16; never the carrier-grade NAT range 100.64/10,
// which overlay VPNs hand out.
bool is_local_address(std::uint32_t address);

struct Ipv4Network {
  std::uint32_t address = 0;  // host order, host bits cleared
  int prefix = 0;             // 0..32

  std::string to_string() const;  // "192.168.1.0/24"
  friend bool operator==(const Ipv4Network&, const Ipv4Network&) = default;
};

// One usable local IPv4 address of the PC.
struct LanInterface {
  std::string name;  // adapter name as the system reports it
  std::string ip;    // dotted decimal
  Ipv4Network network;

  // "{ip}  ({name})": what the pairing dialog's address list and diagnostics show.
  std::string label() const;
  friend bool operator==(const LanInterface&, const LanInterface&) = default;
};

// What the platform reports about its adapters; the seam between the system query and the
// selection rules.
enum class AddressFamily { ipv4, ipv6, other };

struct AdapterAddress {
  AddressFamily family = AddressFamily::other;
  std::string address;  // text as the system gives it; empty when missing
  std::string netmask;  // empty when missing
};

struct Adapter {
  std::string name;
  std::vector<AdapterAddress> addresses;  // in the system's order
};

struct AdapterSnapshot {
  std::vector<Adapter> adapters;                // adapters with addresses, system order
  std::unordered_map<std::string, bool> is_up;  // state by adapter name
};

// Asks the system; nullopt when either the state or the address query fails.
std::optional<AdapterSnapshot> enumerate_adapters();

// The selection rules over a snapshot: one entry per qualifying address, in snapshot order.
std::vector<LanInterface> lan_interfaces(const AdapterSnapshot& snapshot);
// Same over this machine's adapters; empty when the enumeration fails.
std::vector<LanInterface> lan_interfaces();

// The local IPv4 address the system would use for outbound traffic. Sends nothing.
std::optional<std::string> default_route_ip();

// Index of the first entry whose ip equals route_ip, else 0 (also for an empty list).
std::size_t preferred_index(const std::vector<LanInterface>& ifaces,
                            const std::optional<std::string>& route_ip);
std::size_t preferred_index(const std::vector<LanInterface>& ifaces);

// Admission of connecting peers by address. The setting is fixed at construction, so
// allowed() may run on any thread without a lock.
class PeerFilter {
 public:
  explicit PeerFilter(bool allow_loopback = false) : _allow_loopback(allow_loopback) {}

  // Only IPv4 in a local range (or 127/8 when loopback is allowed); anything else,
  // including any IPv6 form and text that is no address, is refused.
  bool allowed(std::string_view peer_ip) const;
  bool allow_loopback() const { return _allow_loopback; }

 private:
  bool _allow_loopback;
};

}  // namespace orvella::netinfo
