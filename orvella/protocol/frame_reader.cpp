/*
 * Reads each frame by first filling a fixed header, whose first byte is the type and next four a
 * big-endian payload length, and then filling exactly that many payload bytes. Both steps go
 * through recv_exact, which loops on short timed receives. Before each receive it checks the stop
 * request and then either the handshake deadline or the idle limit, and it calls on_tick whenever
 * a receive times out empty.
 */
#include "orvella/protocol/frame_reader.h"

#include <algorithm>
#include <array>

namespace orvella::protocol {

namespace {
constexpr Seconds POLL_INTERVAL{0.5};
}

FrameReader::FrameReader(ByteStream& stream, std::function<bool()> should_stop,
                         std::function<void()> on_tick, ClockFn clock)
    : last_rx(clock()),
      _stream(stream),
      _should_stop(std::move(should_stop)),
      _on_tick(std::move(on_tick)),
      _clock(std::move(clock)) {}

void FrameReader::recv_exact(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    if (_should_stop && _should_stop()) throw Stopped();
    const MonoTime now = _clock();
    if (deadline) {
      const Seconds left = *deadline - now;
      if (left.count() <= 0) throw IdleTimeout("handshake deadline");
      // Capping the wait at the time left means a passed deadline is seen within one poll
      // interval, not after a longer stream timeout.
      _stream.set_timeout(std::min(left, POLL_INTERVAL));
    } else if (now - last_rx > IDLE_TIMEOUT) {
      throw IdleTimeout("idle");
    }
    const std::optional<std::size_t> got = _stream.recv(out.subspan(have));
    if (!got) {
      if (_on_tick) _on_tick();
      continue;
    }
    if (*got == 0) throw ConnectionError("peer closed");
    have += *got;
    // Only arriving bytes move last_rx, so empty polls and ticks count toward idleness.
    last_rx = _clock();
  }
}

FrameHeader FrameReader::read_header() {
  std::array<std::uint8_t, HEADER_LEN> h;
  recv_exact(h);
  // Big-endian: length bytes 00 00 01 00 give 256.
  const std::uint32_t length =
      (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
  if (length > MAX_FRAME) {
    throw ProtocolError("frame length " + std::to_string(length) + " > 4 MiB");
  }
  return {h[0], length};
}

Bytes FrameReader::read_payload(std::uint32_t length) {
  if (length > MAX_FRAME) throw std::invalid_argument("payload length above MAX_FRAME");
  Bytes payload(length);
  // An empty payload skips recv_exact, so no stop or timeout check runs for it.
  if (length > 0) recv_exact(payload);
  return payload;
}

Frame FrameReader::read_frame() {
  const FrameHeader h = read_header();
  return {h.type, read_payload(h.length)};
}

}  // namespace orvella::protocol
