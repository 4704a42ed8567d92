// Adapter enumeration and the default-route probe on Windows. Adapters are reported by
// their friendly names ("Wi-Fi", "vEthernet (Default Switch)"), which is what VPN_HINTS
// matches and what users recognise.
#if defined(_WIN32)

#include "orvella/base/windows.h"
// winsock2.h after windows.h: the lean windows.h leaves the old winsock.h out
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which it depends on
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "orvella/netinfo/lan.h"

namespace orvella::netinfo {

namespace {

std::string ipv4_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}

class WinsockSession {
 public:
  WinsockSession() { _ok = ::WSAStartup(MAKEWORD(2, 2), &_data) == 0; }
  ~WinsockSession() {
    if (_ok) ::WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool ok() const { return _ok; }

 private:
  WSADATA _data{};
  bool _ok = false;
};

class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET s) : _s(s) {}
  ~UniqueSocket() {
    if (_s != INVALID_SOCKET) ::closesocket(_s);
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  SOCKET get() const { return _s; }

 private:
  SOCKET _s;
};

}  // namespace

std::optional<AdapterSnapshot> enumerate_adapters() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call; a few tries settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return AdapterSnapshot{};
  if (rc != NO_ERROR) return std::nullopt;

  AdapterSnapshot snapshot;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    const std::string name = utf8_of(adapter->FriendlyName);
    snapshot.is_up[name] = adapter->OperStatus == IfOperStatusUp;
    Adapter entry{name, {}};
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET6) {
        entry.addresses.push_back({AddressFamily::ipv6, {}, {}});
        continue;
      }
      if (sa->sa_family != AF_INET) continue;
      AdapterAddress address{AddressFamily::ipv4, {}, {}};
      address.address = ipv4_text(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      ULONG mask = 0;
      if (unicast->OnLinkPrefixLength <= 32 &&
          ::ConvertLengthToIpv4Mask(unicast->OnLinkPrefixLength, &mask) == NO_ERROR) {
        in_addr netmask{};
        netmask.s_addr = mask;
        address.netmask = ipv4_text(netmask);
      }
      entry.addresses.push_back(std::move(address));
    }
    if (!entry.addresses.empty()) snapshot.adapters.push_back(std::move(entry));
  }
  return snapshot;
}

std::optional<std::string> default_route_ip() {
  const WinsockSession winsock;
  if (!winsock.ok()) return std::nullopt;
  const UniqueSocket sock(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (sock.get() == INVALID_SOCKET) return std::nullopt;
  // Connecting a UDP socket only picks a route and a source address; no packet leaves.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  if (::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr) != 1) return std::nullopt;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  const std::string text = ipv4_text(local.sin_addr);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace orvella::netinfo

#endif  // _WIN32
