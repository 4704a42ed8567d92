/*
 * Implements the completion latch for detached threads, the I/O record of each connection, and
 * construction of the server state. A Conn holds its socket until start_tls moves it into a TLS
 * stream. abort works from any thread and reaches whichever of the two exists. close only drops
 * references, so the descriptors close when the last holder releases them.
 */
#include "orvella/receiver/connection.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "orvella/protocol/messages.h"
#include "orvella/sys/socket.h"

namespace orvella::receiver {

// Setting _done under the mutex before notifying means a waiter cannot miss the signal, even if it
// starts waiting afterwards.
void Worker::finish() {
  {
    std::lock_guard lock(_m);
    _done = true;
  }
  _cv.notify_all();
}

bool Worker::wait_until(MonoTime deadline) {
  std::unique_lock lock(_m);
  // Returns false on deadline while the thread still runs; the predicate covers spurious wakeups
  // and an already finished thread.
  return _cv.wait_until(lock, deadline, [this] { return _done; });
}

Conn::Conn(UniqueFd sock, std::string ip_text, std::shared_ptr<ListenerRun> run_, MonoTime admitted)
    : ip(std::move(ip_text)), run(std::move(run_)), admitted_at(admitted), _sock(std::move(sock)) {}

void Conn::abort() noexcept {
  // Set before taking _io_lock, so a start_tls or attach that gets the lock afterwards sees it and
  // does not publish a stream that abort missed.
  _closed.store(true);
  std::lock_guard lock(_io_lock);
  if (_stream) _stream->shutdown();
  if (_sock) sys::shutdown_socket(_sock.get());
}

std::shared_ptr<protocol::TlsStream> Conn::start_tls(SSL_CTX* ctx) {
  std::lock_guard lock(_io_lock);
  if (_closed.load()) throw protocol::Stopped();
  if (!_sock) throw protocol::ConnectionError("no socket");
  // After this move _sock is empty, and abort reaches the connection only through _stream.
  auto tls = std::make_shared<protocol::TlsStream>(std::move(_sock), ctx,
                                                   protocol::TlsStream::Role::server);
  _stream = tls;
  return tls;
}

void Conn::attach(std::shared_ptr<protocol::ByteStream> stream) {
  std::lock_guard lock(_io_lock);
  _stream = std::move(stream);
  // A stream attached after abort is shut down at once.
  if (_closed.load()) _stream->shutdown();
}

std::shared_ptr<protocol::ByteStream> Conn::stream() const {
  std::lock_guard lock(_io_lock);
  return _stream;
}

void Conn::close() noexcept {
  std::shared_ptr<protocol::ByteStream> stream;
  UniqueFd sock;
  {
    std::lock_guard lock(_io_lock);
    stream = std::move(_stream);
    sock = std::move(_sock);
  }
  // Both close here, outside the lock, when this was the last reference.
}

ServerState::ServerState(std::shared_ptr<SSL_CTX> ctx, pairing::Identity id,
                         std::shared_ptr<decoder::Sink> dec, std::shared_ptr<Events> ev,
                         std::shared_ptr<StreamStats> st, bool allow_loopback, ServerOptions opts)
    : tls_ctx(std::move(ctx)),
      decoder(std::move(dec)),
      events(ev ? std::move(ev) : std::make_shared<Events>()),
      stats(st ? std::move(st) : std::make_shared<StreamStats>()),
      peers(allow_loopback),
      options(std::move(opts)),
      backoff(options.clock, options.backoff),
      identity(std::make_shared<const pairing::Identity>(std::move(id))) {
  // Checked after the members are built; a missing decoder makes construction fail.
  if (!decoder) throw std::invalid_argument("the receiver needs a decoder");
}

std::shared_ptr<const pairing::Identity> ServerState::current_identity() const {
  std::lock_guard guard(lock);
  return identity;
}

// The options hook lets tests replace the real sleep.
void ServerState::sleep(Seconds d) const {
  if (options.sleep) {
    options.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace orvella::receiver
