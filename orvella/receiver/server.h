#pragma once

// The PC's OVL1 listener. It admits a phone only from a local address, with no back-off in
// force and fewer than MAX_UNAUTH unfinished handshakes, gives every admitted connection a
// thread of its own (handshake, session, clean-up: session.cpp), keeps one current session
// (the newest authenticated phone wins) and stops within a bounded time. Every blocking call
// on its threads has a time limit, and a thread left behind by stop() owns all it touches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "orvella/base/clock.h"
#include "orvella/decoder/sink.h"
#include "orvella/pairing/identity.h"
#include "orvella/protocol/messages.h"
#include "orvella/receiver/backoff.h"
#include "orvella/receiver/stream_stats.h"

namespace orvella::receiver {

inline constexpr int MAX_UNAUTH = 4;
inline constexpr std::int64_t RATE_BYTES_PER_S = 2500000;
// One frame of the largest size always fits in a full bucket.
inline constexpr std::int64_t RATE_BURST = static_cast<std::int64_t>(protocol::MAX_FRAME) + 1000000;
inline constexpr int LISTEN_BACKLOG = 16;
inline constexpr Seconds ACCEPT_POLL{0.2};
inline constexpr Seconds RECV_POLL{0.5};
inline constexpr Seconds THROTTLE_SLEEP_MAX{0.1};
inline constexpr Seconds PING_ANSWER_INTERVAL{1.0};
// The shortest time the TLS handshake and the handshake writes get, however late they start.
inline constexpr Seconds MIN_HANDSHAKE_STEP{0.05};
// How long one keepalive or PING answer may wait for the phone to make room: a phone that
// stops reading ends its session instead of holding the session thread.
inline constexpr Seconds SEND_LIMIT{0.5};
inline constexpr Seconds STOP_BUDGET{3.0};

// What the receiver tells the network source. Every call comes from a worker thread (a
// connection thread, or the accept thread for server_stopped) and must return quickly without
// touching GUI objects. Session events carry the session's generation, so that events of a
// replaced or stopped session can be told apart. The defaults do nothing.
class Events {
 public:
  virtual ~Events() = default;
  // A handshake failed because the phone is not paired.
  virtual void status(const std::string& /*text*/) {}
  virtual void session_started(std::uint64_t /*gen*/, const std::string& /*phone_name*/,
                               const std::string& /*peer_ip*/) {}
  // Every valid CONFIG, after the decoder accepted a changed size.
  virtual void session_config(std::uint64_t /*gen*/, int /*width*/, int /*height*/, int /*fps*/,
                              int /*orientation*/) {}
  virtual void session_orientation(std::uint64_t /*gen*/, int /*orientation*/) {}
  // After the decoder was released.
  virtual void session_ended(std::uint64_t /*gen*/, const std::string& /*reason*/) {}
  // The accept loop ended; `error` is empty when it ended because of stop().
  virtual void server_stopped(const std::optional<std::string>& /*error*/) {}
};

// Seams for tests; production uses the defaults.
struct ServerOptions {
  // Handshake deadline, idle limit, keepalives, PING answers, token bucket and back-off.
  ClockFn clock = mono_now;
  // Throttling waits (at most THROTTLE_SLEEP_MAX each). Empty: a real sleep.
  std::function<void(Seconds)> sleep;
  Backoff::Settings backoff;
  // From admission to the end of the pairing handshake, TLS included. The TLS part waits in
  // real time, so tests that play a stalled phone shorten this rather than push the clock.
  Seconds handshake_deadline = protocol::HANDSHAKE_DEADLINE;
};

struct ServerState;

class Ovl1Server {
 public:
  // Makes the TLS context from `identity` at once, so an unusable key or certificate fails
  // here (std::runtime_error). Sessions feed `decoder` (a DecoderHost, shared because
  // connection threads may outlive the server); `events` may be null (no events); `stats`
  // null makes new ones.
  Ovl1Server(int port, pairing::Identity identity, std::shared_ptr<decoder::Sink> decoder,
             std::shared_ptr<Events> events, std::shared_ptr<StreamStats> stats = nullptr,
             bool allow_loopback = false, ServerOptions options = {});
  // Stops a running server; one already stopped is left as it is.
  ~Ovl1Server();
  Ovl1Server(const Ovl1Server&) = delete;
  Ovl1Server& operator=(const Ovl1Server&) = delete;

  // Binds 0.0.0.0:port and listens, then starts the "ovl1-accept" thread. A bind or listen
  // failure throws std::system_error with nothing left running (see describe_bind_error).
  void start();
  // Stops accepting, aborts every connection and waits for the threads, at most `timeout` in
  // all; threads still running then are left behind and end at their next time limit.
  // Never throws. The server can be started again afterwards.
  void stop(Seconds timeout = STOP_BUDGET) noexcept;
  // Installs a new identity (after Forget) and ends the current session ("replaced").
  void set_identity(pairing::Identity identity);
  // The cleaned name of the current session's phone, or empty.
  std::string current_phone() const;

  // The port actually bound by the last start (differs from the constructor's when that was 0).
  int port() const;
  bool listening() const;
  const std::shared_ptr<StreamStats>& stats() const;

 private:
  std::shared_ptr<ServerState> _state;
  int _requested_port;  // GUI thread only
  int _bound_port;      // GUI thread only
};

// User text for a failed start(): "Port {port} is already in use." (with the AirPlay advice
// on macOS for port 7000) or "Could not listen on port {port}: {e}".
std::string describe_bind_error(const std::system_error& error, int port);
namespace detail {
// describe_bind_error with the platform named, so every branch can be checked on any system.
std::string describe_bind_error(const std::error_code& code, int port, bool macos);
}  // namespace detail

}  // namespace orvella::receiver
