// Adapter enumeration and the default-route probe on Linux and macOS.
#if !defined(_WIN32)

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "orvella/base/unique_fd.h"
#include "orvella/netinfo/lan.h"

namespace orvella::netinfo {

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::string ipv4_text(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

AddressFamily family_of(const sockaddr* sa) {
  if (sa == nullptr) return AddressFamily::other;
  if (sa->sa_family == AF_INET) return AddressFamily::ipv4;
  if (sa->sa_family == AF_INET6) return AddressFamily::ipv6;
  return AddressFamily::other;
}

}  // namespace

std::optional<AdapterSnapshot> enumerate_adapters() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  AdapterSnapshot snapshot;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name = entry->ifa_name;
    // Up means switched on and with a link: an adapter without carrier cannot reach a phone.
    const bool up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    snapshot.is_up[name] = up;

    // Link-layer entries carry no address worth listing; they only supply the state.
    const AddressFamily family = family_of(entry->ifa_addr);
    if (family == AddressFamily::other) continue;
    AdapterAddress address{family, {}, {}};
    if (family == AddressFamily::ipv4) {
      address.address = ipv4_text(entry->ifa_addr);
      address.netmask = ipv4_text(entry->ifa_netmask);
    }
    auto adapter = std::find_if(snapshot.adapters.begin(), snapshot.adapters.end(),
                                [&](const Adapter& a) { return a.name == name; });
    if (adapter == snapshot.adapters.end()) {
      snapshot.adapters.push_back(Adapter{name, {}});
      adapter = std::prev(snapshot.adapters.end());
    }
    adapter->addresses.push_back(std::move(address));
  }
  return snapshot;
}

std::optional<std::string> default_route_ip() {
  const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  // Connecting a UDP socket only picks a route and a source address; no packet leaves.
  // 192.0.2.1 is documentation space (TEST-NET-1), port 9 the discard service.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  if (inet_pton(AF_INET, "192.0.2.1", &target.sin_addr) != 1) return std::nullopt;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  const std::string text = ipv4_text(reinterpret_cast<const sockaddr*>(&local));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace orvella::netinfo

#endif  // !_WIN32
