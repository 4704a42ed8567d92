#pragma once

// One admitted connection from start to end, on its own thread: the TLS handshake, the OVL1
// pairing handshake (HELLO, AUTH, OK), the session loop that throttles, checks and forwards
// what the phone sends, and the clean-up that always runs.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "orvella/base/clock.h"
#include "orvella/protocol/byte_stream.h"
#include "orvella/protocol/frame_reader.h"
#include "orvella/receiver/connection.h"

namespace orvella::receiver {

// The connection thread's whole work; always cleans its connection up, never throws.
void handle_connection(std::shared_ptr<ServerState> state, std::shared_ptr<Conn> conn);

// The session loop over the reader of the handshake. Returns the end reason: "bye",
// "timeout", "protocol error", "stopped", "replaced", "connection lost ({e})" or "closed".
std::string run_session(ServerState& state, Conn& conn, protocol::FrameReader& reader);

// A reader over `stream` that stops when `conn` is aborted and runs `conn.on_tick` at every
// receive timeout.
protocol::FrameReader make_reader(Conn& conn, protocol::ByteStream& stream, const ClockFn& clock);

// Byte strings compared in time that does not depend on their content.
bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The error's message, or the name of its kind when the message is empty, cut to 160
// characters (never inside a UTF-8 sequence).
std::string short_text(const std::exception& e);

// The session's read budget: RATE_BYTES_PER_S on average, bursts up to RATE_BURST. Charged
// between a frame's header and its payload, so the phone is held back by TCP flow control.
class TokenBucket {
 public:
  TokenBucket(MonoTime now, double rate = RATE_BYTES_PER_S, double burst = RATE_BURST)
      : _rate(rate), _burst(burst), _level(burst), _last(now) {}

  void refill(MonoTime now);
  void take(double bytes) { _level -= bytes; }
  double level() const { return _level; }
  // How long to wait for the level to climb back to zero (zero when it is not below).
  Seconds deficit_time() const;

 private:
  double _rate;
  double _burst;
  double _level;
  MonoTime _last;
};

}  // namespace orvella::receiver
