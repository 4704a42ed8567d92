#pragma once

// Small fixtures for tests that run the receiver on this machine: ports, and an identity
// whose key is damaged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "orvella/base/unique_fd.h"

namespace orvella::testing_support {

// A TCP socket bound to 0.0.0.0 on a port the system picked; listening keeps the port taken
// for as long as the holder lives.
class PortHolder {
 public:
  explicit PortHolder(bool listen) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!_fd || ::bind(_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind a test port");
    }
    if (listen && ::listen(_fd.get(), 1) != 0) throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
  }
  int port() const { return _port; }

 private:
  UniqueFd _fd;
  int _port = 0;
};

// A port that was free a moment ago.
inline int free_port() {
  return PortHolder(false).port();
}

// Makes the key block of identity.pem unreadable and leaves the certificate after it intact,
// so loading the identity still works and only making the TLS context fails.
inline void damage_private_key(const std::filesystem::path& pem_path) {
  std::stringstream text;
  text << std::ifstream(pem_path).rdbuf();
  std::string pem = text.str();
  const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
  const std::size_t from = pem.find(begin);
  const std::size_t to = pem.find("-----END PRIVATE KEY-----");
  if (from == std::string::npos || to == std::string::npos) {
    throw std::runtime_error("no key block in " + pem_path.string());
  }
  pem.replace(from + begin.size(), to - from - begin.size(), "bm90IGEga2V5\n");
  std::ofstream(pem_path, std::ios::trunc) << pem;
}

}  // namespace orvella::testing_support
