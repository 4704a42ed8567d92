#pragma once

// An in-process phone that speaks OVL1 over real TLS from any loopback address, the secrets it
// learns from the pairing code, and raw TCP helpers for peers that never get that far.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"
#include "orvella/pairing/identity.h"
#include "orvella/protocol/byte_stream.h"
#include "orvella/protocol/frame_reader.h"
#include "orvella/protocol/messages.h"
#include "tests/support/eventually.h"
#include "tests/support/tls_fixture.h"

namespace orvella::receiver::test {

using protocol::Bytes;
using testing_support::ticks;

// What a phone learns from the pairing code.
struct PairingSecrets {
  pairing::Fingerprint fp{};
  std::array<std::uint8_t, protocol::K_LEN> k{};

  static PairingSecrets of(const pairing::Identity& id) {
    PairingSecrets s;
    s.fp = id.fp;
    std::copy(id.k.bytes().begin(), id.k.bytes().end(), s.k.begin());
    return s;
  }
  PairingSecrets wrong_key() const {
    PairingSecrets s = *this;
    s.k[0] ^= 0x5A;
    return s;
  }
};

// The CONFIG payload: width and height big-endian, frame rate, orientation.
inline Bytes config_payload(int w, int h, int fps = 30, int orientation = 0) {
  return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
          static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
          static_cast<std::uint8_t>(fps),    static_cast<std::uint8_t>(orientation)};
}

// TCP from `source` (any 127/8 address, so tests can play many peers without tripping the
// per-address back-off) to `dest`:`port`.
inline UniqueFd tcp_connect(int port, const std::string& source = "127.0.0.1",
                            const std::string& dest = "127.0.0.1") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket");
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    throw std::runtime_error("bind " + source);
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, dest.c_str(), &dst.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    throw std::runtime_error("connect " + dest);
  }
  return fd;
}

// Waits up to `limit` for the server to close a raw socket. Returns the bytes that came first
// (empty for a close without a byte), or nullopt when the socket stayed open.
inline std::optional<Bytes> wait_closed(int fd, Seconds limit) {
  Bytes got;
  const MonoTime end = mono_now() + ticks(limit);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - mono_now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;  // orderly close or reset
    got.insert(got.end(), buf, buf + n);
  }
}

class TestPhone {
 public:
  TestPhone(int port, const std::string& source = "127.0.0.1")
      : _ctx(testing_support::tls13_context(false)),
        _tls(std::make_shared<protocol::TlsStream>(tcp_connect(port, source), _ctx.get(),
                                                   protocol::TlsStream::Role::client)) {}

  void tls_handshake(Seconds limit = Seconds(5.0)) { _tls->handshake(mono_now() + ticks(limit)); }

  // The certificate the server showed, as its SHA-256 fingerprint.
  pairing::Fingerprint server_fp() const {
    pairing::Fingerprint fp{};
    X509* cert = SSL_get0_peer_certificate(_tls->ssl());
    unsigned char* der = nullptr;
    const int len = cert ? i2d_X509(cert, &der) : -1;
    if (len <= 0) throw std::runtime_error("no server certificate");
    unsigned int out = 0;
    EVP_Digest(der, static_cast<std::size_t>(len), fp.data(), &out, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return fp;
  }

  protocol::Nonce read_hello(Seconds limit = Seconds(5.0)) {
    const auto f = read_frame(limit);
    if (!f || f->type != protocol::T_HELLO || f->payload.size() != 37) {
      throw std::runtime_error("no HELLO");
    }
    protocol::Nonce ns;
    std::copy(f->payload.begin() + 5, f->payload.end(), ns.begin());
    return ns;
  }

  void send_auth(const PairingSecrets& s, const protocol::Nonce& ns,
                 const std::string& name = "Test iPhone") {
    RAND_bytes(_nc.data(), static_cast<int>(_nc.size()));
    RAND_bytes(_phone_id.data(), static_cast<int>(_phone_id.size()));
    _ns = ns;
    _secrets = s;
    const protocol::Mac mac = protocol::mac_client(s.k, ns, _nc, s.fp, _phone_id);
    Bytes payload(_nc.begin(), _nc.end());
    payload.insert(payload.end(), _phone_id.begin(), _phone_id.end());
    payload.insert(payload.end(), mac.begin(), mac.end());
    payload.insert(payload.end(), name.begin(), name.end());
    send(protocol::T_AUTH, payload);
  }

  // True when OK came and carried the PC's right MAC.
  bool read_ok(Seconds limit = Seconds(5.0)) {
    const auto f = read_frame(limit);
    if (!f || f->type != protocol::T_OK) return false;
    const protocol::Mac want = protocol::mac_server(_secrets.k, _ns, _nc, _secrets.fp, _phone_id);
    return f->payload.size() == want.size() &&
           std::equal(want.begin(), want.end(), f->payload.begin());
  }

  // The whole pairing handshake; true when the PC answered with its right MAC.
  bool pair(const PairingSecrets& s, const std::string& name = "Test iPhone") {
    tls_handshake();
    if (server_fp() != s.fp) return false;
    send_auth(s, read_hello(), name);
    return read_ok();
  }

  void send(std::uint8_t type, const Bytes& payload = {}) {
    _tls->send_all(protocol::encode_frame(type, payload), Seconds(5.0));
  }
  void send_raw(const Bytes& bytes) { _tls->send_all(bytes, Seconds(5.0)); }

  // The next frame, or nullopt when none came within `limit`. Throws ConnectionError
  // ("peer closed") when the server closed.
  std::optional<protocol::Frame> read_frame(Seconds limit) {
    protocol::FrameReader reader(*_tls);
    reader.deadline = mono_now() + ticks(limit);
    try {
      return reader.read_frame();
    } catch (const protocol::IdleTimeout&) {
      return std::nullopt;
    }
  }

  // True when the server closed the connection within `limit` without sending a frame.
  bool closed_without_frame(Seconds limit = Seconds(5.0)) {
    try {
      read_frame(limit);
      return false;
    } catch (const protocol::ConnectionError&) {
      return true;
    }
  }

  // True when the server closed the connection within `limit`; keepalives are skipped.
  bool closed_within(Seconds limit) {
    const MonoTime end = mono_now() + ticks(limit);
    try {
      while (mono_now() < end) read_frame(end - mono_now());
      return false;
    } catch (const protocol::ConnectionError&) {
      return true;
    }
  }

  protocol::TlsStream& tls() { return *_tls; }

 private:
  testing_support::SslCtxPtr _ctx;
  std::shared_ptr<protocol::TlsStream> _tls;
  protocol::Nonce _ns{}, _nc{};
  protocol::PhoneId _phone_id{};
  PairingSecrets _secrets;
};

}  // namespace orvella::receiver::test
