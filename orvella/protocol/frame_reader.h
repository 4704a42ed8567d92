#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "orvella/base/clock.h"
#include "orvella/protocol/byte_stream.h"
#include "orvella/protocol/messages.h"

namespace orvella::protocol {

struct FrameHeader {
  std::uint8_t type;
  std::uint32_t length;
};

struct Frame {
  std::uint8_t type;
  Bytes payload;
};

// Reads OVL1 frames from one connection, on the one thread that serves it. Each receive
// waits at most one socket timeout, so a stop request, a passed deadline, the idle limit
// and a due keepalive (`on_tick`) are all noticed within one poll interval.
class FrameReader {
 public:
  explicit FrameReader(ByteStream& stream, std::function<bool()> should_stop = {},
                       std::function<void()> on_tick = {}, ClockFn clock = mono_now);

  // While set, the handshake rule applies: past it, reads fail with "handshake deadline".
  // While unset, a read fails with "idle" once IDLE_TIMEOUT passed since `last_rx`; the
  // owner must then have given the stream a short timeout, because each timeout is a poll.
  std::optional<MonoTime> deadline;
  // When bytes last arrived. The owner may move it, e.g. so that throttling is not idleness.
  MonoTime last_rx;

  // Throws ProtocolError "frame length {n} > 4 MiB" before reading any payload byte.
  FrameHeader read_header();
  Bytes read_payload(std::uint32_t length);
  Frame read_frame();

 private:
  // Fills `out` completely, in place; partial receives are never concatenated.
  void recv_exact(std::span<std::uint8_t> out);

  ByteStream& _stream;
  std::function<bool()> _should_stop;
  std::function<void()> _on_tick;
  ClockFn _clock;
};

}  // namespace orvella::protocol
