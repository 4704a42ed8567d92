#pragma once

// A connected byte stream with time limits: what FrameReader reads from and what the
// receiver writes keepalives to. TLS over TCP in production, a plain descriptor in tests.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orvella/clock.h"
#include "orvella/unique_fd.h"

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
};

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// TLS over a connected TCP socket. The descriptor is non-blocking; every wait is a poll()
// bounded by the timeout, so no OpenSSL call ever blocks.
class TlsStream final : public ByteStream {
 public:
  // Runs the server side of the handshake. Throws ConnectionError when it fails, when
  // `deadline` passes, or when `should_stop` turns true (checked at least every 0.2 s).
  static std::unique_ptr<TlsStream> accept(UniqueFd fd, SSL_CTX* ctx, MonoTime deadline,
                                           const std::function<bool()>& should_stop = {});
  // Runs the client side of the handshake (used by the phone simulator).
  static std::unique_ptr<TlsStream> connect(UniqueFd fd, SSL_CTX* ctx, MonoTime deadline);

  void set_timeout(Seconds timeout) override { _timeout = timeout; }
  std::optional<std::size_t> recv(std::span<std::uint8_t> buf) override;
  void send_all(std::span<const std::uint8_t> data, Seconds limit) override;
  void shutdown() noexcept override;

  SSL* ssl() const { return _ssl.get(); }
  int fd() const { return _fd.get(); }

 private:
  TlsStream(UniqueFd fd, SslPtr ssl);
  void handshake(bool server, MonoTime deadline, const std::function<bool()>& should_stop);

  UniqueFd _fd;
  SslPtr _ssl;
  Seconds _timeout{0.5};
};

}  // namespace orvella::protocol
