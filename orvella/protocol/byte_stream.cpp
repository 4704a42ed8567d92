#include "orvella/protocol/byte_stream.h"

#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "orvella/protocol/messages.h"
#include "orvella/sys/process.h"
#include "orvella/sys/socket.h"

namespace orvella::protocol {

namespace {

void set_nonblocking(int fd) {
  try {
    sys::set_nonblocking(fd);
  } catch (const std::system_error& e) {
    throw ConnectionError(std::string("fcntl: ") + e.code().message());
  }
}

// Waits until `fd` is ready to read (or to write) or `deadline` passes. False on timeout.
bool wait_fd(int fd, bool write, MonoTime deadline) {
  try {
    return sys::wait_fd(fd, write, deadline) == sys::Ready::yes;
  } catch (const std::system_error& e) {
    throw ConnectionError(std::string("poll: ") + e.code().message());
  }
}

MonoTime after(Seconds d) {
  return mono_now() + std::chrono::duration_cast<MonoClock::duration>(d);
}

// The last OpenSSL error of this thread as text, or the system error behind it.
std::string tls_error_text(int ssl_error) {
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return std::string("TLS error: ") + buf;
  }
  if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
  return "TLS error " + std::to_string(ssl_error);
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the phone has gone.
// A vanished peer must be an error value, never the end of the program, so the process
// ignores SIGPIPE from the first TLS connection on; every writer checks its results anyway.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// ---- FdStream -------------------------------------------------------------------------

FdStream::FdStream(UniqueFd fd) : _fd(std::move(fd)) {
  set_nonblocking(_fd.get());
}

std::optional<std::size_t> FdStream::recv(std::span<std::uint8_t> buf) {
  const MonoTime deadline = after(_timeout);
  for (;;) {
    if (_shut.load()) throw ConnectionError("connection shut down");
    const ssize_t n = ::recv(_fd.get(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      if (n == 0 && _shut.load()) throw ConnectionError("connection shut down");
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw ConnectionError(std::strerror(errno));
    if (!wait_fd(_fd.get(), false, deadline)) return std::nullopt;
  }
}

void FdStream::send_all(std::span<const std::uint8_t> data, Seconds limit) {
  const MonoTime deadline = after(limit);
  while (!data.empty()) {
    if (_shut.load()) throw ConnectionError("connection shut down");
    // MSG_NOSIGNAL: a peer that went away is an error value here, never SIGPIPE.
    const ssize_t n = ::send(_fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw ConnectionError(std::strerror(errno));
    if (!wait_fd(_fd.get(), true, deadline)) throw ConnectionError("send timed out");
  }
}

void FdStream::shutdown() noexcept {
  _shut.store(true);
  sys::shutdown_socket(_fd.get());
}

// ---- TlsStream ------------------------------------------------------------------------

TlsStream::TlsStream(UniqueFd fd, SSL_CTX* ctx, Role role)
    : _fd(std::move(fd)), _ssl(SSL_new(ctx)) {
  ignore_sigpipe();
  if (!_ssl) throw ConnectionError(tls_error_text(SSL_ERROR_SSL));
  set_nonblocking(_fd.get());
  if (SSL_set_fd(_ssl.get(), _fd.get()) != 1) throw ConnectionError(tls_error_text(SSL_ERROR_SSL));
  // A phone that drops the TCP connection without close_notify has simply gone away; treat
  // it like an orderly close so that it reads as "peer closed".
  SSL_set_options(_ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (role == Role::server) {
    SSL_set_accept_state(_ssl.get());
  } else {
    SSL_set_connect_state(_ssl.get());
  }
}

void TlsStream::handshake(MonoTime deadline, const std::function<bool()>& should_stop) {
  constexpr auto STOP_POLL = std::chrono::milliseconds(200);
  for (;;) {
    if (should_stop && should_stop()) throw Stopped();
    if (_shut.load()) throw ConnectionError("connection shut down");
    ERR_clear_error();
    const int r = SSL_do_handshake(_ssl.get());
    if (r == 1) return;
    const int err = SSL_get_error(_ssl.get(), r);
    bool write = false;
    if (err == SSL_ERROR_WANT_READ) {
      write = false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      write = true;
    } else {
      if (_shut.load()) throw ConnectionError("connection shut down");
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        throw ConnectionError("peer closed");
      }
      throw ConnectionError(tls_error_text(err));
    }
    if (mono_now() >= deadline) throw ConnectionError("TLS handshake timed out");
    wait_fd(_fd.get(), write, std::min(deadline, mono_now() + STOP_POLL));
  }
}

std::optional<std::size_t> TlsStream::recv(std::span<std::uint8_t> buf) {
  const MonoTime deadline = after(_timeout);
  for (;;) {
    if (_shut.load()) throw ConnectionError("connection shut down");
    ERR_clear_error();
    std::size_t got = 0;
    const int r = SSL_read_ex(_ssl.get(), buf.data(), buf.size(), &got);
    if (r == 1) return got;
    const int err = SSL_get_error(_ssl.get(), r);
    if (err == SSL_ERROR_ZERO_RETURN) {
      if (_shut.load()) throw ConnectionError("connection shut down");
      return 0;
    }
    bool write;
    if (err == SSL_ERROR_WANT_READ) {
      write = false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      write = true;  // a TLS 1.3 key update may need to write
    } else {
      if (_shut.load()) throw ConnectionError("connection shut down");
      throw ConnectionError(tls_error_text(err));
    }
    if (!wait_fd(_fd.get(), write, deadline)) return std::nullopt;
  }
}

void TlsStream::send_all(std::span<const std::uint8_t> data, Seconds limit) {
  const MonoTime deadline = after(limit);
  while (!data.empty()) {
    if (_shut.load()) throw ConnectionError("connection shut down");
    ERR_clear_error();
    std::size_t written = 0;
    const int r = SSL_write_ex(_ssl.get(), data.data(), data.size(), &written);
    if (r == 1) {
      data = data.subspan(written);
      continue;
    }
    const int err = SSL_get_error(_ssl.get(), r);
    bool write;
    if (err == SSL_ERROR_WANT_WRITE) {
      write = true;
    } else if (err == SSL_ERROR_WANT_READ) {
      write = false;
    } else {
      throw ConnectionError(tls_error_text(err));
    }
    if (!wait_fd(_fd.get(), write, deadline)) throw ConnectionError("send timed out");
  }
}

void TlsStream::shutdown() noexcept {
  _shut.store(true);
  sys::shutdown_socket(_fd.get());
}

}  // namespace orvella::protocol
