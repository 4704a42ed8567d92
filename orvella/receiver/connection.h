#pragma once

// What the receiver's threads share: the server state, one record per admitted connection
// and the completion latch of each detached worker thread. Connection threads hold all of it
// through shared_ptr, so a thread that stop() leaves behind never touches freed memory.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"
#include "orvella/netinfo/lan.h"
#include "orvella/pairing/identity.h"
#include "orvella/protocol/byte_stream.h"
#include "orvella/receiver/backoff.h"
#include "orvella/receiver/server.h"
#include "orvella/receiver/stream_stats.h"

namespace orvella::receiver {

// Completion latch of one detached ("daemon") thread: stop() waits on it with a time limit,
// which a plain join cannot do.
class Worker {
 public:
  void finish();
  // Waits on the real monotonic clock; true when the thread has finished.
  bool wait_until(MonoTime deadline);

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _done = false;  // guarded by _m
};

// One start..stop of the listener. Connections keep their run, so a thread left behind by a
// stop still sees that stop after the server has been started again.
struct ListenerRun {
  std::atomic<bool> stopping{false};
  std::shared_ptr<Worker> accept_worker = std::make_shared<Worker>();
  UniqueFd listener;  // guarded by the server lock; closed by the accept thread when it ends
};

// One admitted connection; kept in sets and compared by identity.
class Conn {
 public:
  Conn(UniqueFd sock, std::string ip, std::shared_ptr<ListenerRun> run, MonoTime admitted_at);

  // From any thread: sets `closed`, then shuts both directions of the socket down at the plain
  // socket level, which wakes the connection's thread from a blocked receive or send. Closing
  // is left to the connection's own thread.
  void abort() noexcept;
  bool closed() const noexcept { return _closed.load(); }
  bool server_stopping() const noexcept { return run->stopping.load(); }

  // Wraps the TCP socket in TLS (server side, no handshake yet) and publishes the stream so
  // that abort() can shut it down. Throws Stopped when the connection was already aborted.
  std::shared_ptr<protocol::TlsStream> start_tls(SSL_CTX* ctx);
  // Publishes any stream (tests run sessions over scripted streams).
  void attach(std::shared_ptr<protocol::ByteStream> stream);
  std::shared_ptr<protocol::ByteStream> stream() const;
  // Closes the stream and the socket; errors are ignored.
  void close() noexcept;

  const std::string ip;
  const std::shared_ptr<ListenerRun> run;
  const MonoTime admitted_at;  // on the server's clock; the handshake deadline counts from it

  // Guarded by the server lock:
  std::uint64_t gen = 0;
  bool authenticated = false;
  std::string phone_name;
  bool unauth_counted = true;  // still in the server's unauthenticated count
  std::shared_ptr<Worker> worker;

  // The connection thread's own: the session's keepalive check, run at every receive
  // timeout of the reader.
  std::function<void()> on_tick;

 private:
  std::atomic<bool> _closed{false};
  mutable std::mutex _io_lock;
  UniqueFd _sock;                                 // guarded by _io_lock; moves into the TLS stream
  std::shared_ptr<protocol::ByteStream> _stream;  // guarded by _io_lock
};

// The server's state, shared with the accept thread and every connection thread.
struct ServerState {
  ServerState(std::shared_ptr<SSL_CTX> tls_ctx, pairing::Identity identity,
              std::shared_ptr<orvella::decoder::Sink> decoder, std::shared_ptr<Events> events,
              std::shared_ptr<StreamStats> stats, bool allow_loopback, ServerOptions options);

  std::shared_ptr<const pairing::Identity> current_identity() const;
  void sleep(Seconds d) const;

  const std::shared_ptr<SSL_CTX> tls_ctx;
  const std::shared_ptr<orvella::decoder::Sink> decoder;
  const std::shared_ptr<Events> events;  // never null
  const std::shared_ptr<StreamStats> stats;
  const netinfo::PeerFilter peers;
  const ServerOptions options;
  Backoff backoff;  // has its own lock; never called with `lock` held

  // Held only for short updates of the fields below, never while calling out (decoder,
  // events, back-off, abort).
  mutable std::mutex lock;
  std::shared_ptr<const pairing::Identity> identity;  // guarded by lock; replaced, never changed
  std::shared_ptr<ListenerRun> run;                   // guarded by lock; none while stopped
  std::set<std::shared_ptr<Conn>> conns;              // guarded by lock
  std::set<std::shared_ptr<Worker>> threads;          // guarded by lock
  int unauth = 0;                                     // guarded by lock
  std::uint64_t generation = 0;                       // guarded by lock
  std::shared_ptr<Conn> current;                      // guarded by lock
};

}  // namespace orvella::receiver
