#pragma once

// A connected byte stream with time limits: what FrameReader reads from and what the
// receiver writes keepalives to. TLS over TCP in production, a plain descriptor in tests.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"

namespace orvella::protocol {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Sets how long one recv() may wait for data.
  virtual void set_timeout(Seconds timeout) = 0;

  // Receives at most buf.size() bytes. Returns the count (> 0), 0 after an orderly close
  // by the peer, or nullopt when the timeout passed with nothing received. Throws
  // ConnectionError on a reset, a TLS failure or after shutdown().
  virtual std::optional<std::size_t> recv(std::span<std::uint8_t> buf) = 0;

  // Sends every byte or throws ConnectionError; gives up after `limit` so that a peer that
  // never reads cannot hold the sender.
  virtual void send_all(std::span<const std::uint8_t> data, Seconds limit) = 0;

  // Shuts both directions down at the socket level. The only call that is safe from another
  // thread: it wakes a blocked recv() or send_all(), which then fail.
  virtual void shutdown() noexcept = 0;
};

// A plain connected descriptor (a socketpair in tests).
class FdStream final : public ByteStream {
 public:
  explicit FdStream(UniqueFd fd);
  void set_timeout(Seconds timeout) override { _timeout = timeout; }
  std::optional<std::size_t> recv(std::span<std::uint8_t> buf) override;
  void send_all(std::span<const std::uint8_t> data, Seconds limit) override;
  void shutdown() noexcept override;
  int fd() const { return _fd.get(); }

 private:
  UniqueFd _fd;
  Seconds _timeout{0.5};
  std::atomic<bool> _shut{false};
};

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// TLS over a connected TCP socket. The descriptor is non-blocking; every wait is a poll()
// bounded by a time limit, so no OpenSSL call ever blocks. Made before the handshake so that
// the owner can publish it (and another thread can shut it down) while the handshake runs.
class TlsStream final : public ByteStream {
 public:
  enum class Role { server, client };
  TlsStream(UniqueFd fd, SSL_CTX* ctx, Role role);

  // Runs the TLS handshake. Throws Stopped when `should_stop` turns true (checked at least
  // every 0.2 s) and ConnectionError when it fails or `deadline` passes.
  void handshake(MonoTime deadline, const std::function<bool()>& should_stop = {});

  void set_timeout(Seconds timeout) override { _timeout = timeout; }
  std::optional<std::size_t> recv(std::span<std::uint8_t> buf) override;
  void send_all(std::span<const std::uint8_t> data, Seconds limit) override;
  void shutdown() noexcept override;

  SSL* ssl() const { return _ssl.get(); }

 private:
  UniqueFd _fd;
  SslPtr _ssl;
  Seconds _timeout{0.5};
  std::atomic<bool> _shut{false};
};

}  // namespace orvella::protocol
