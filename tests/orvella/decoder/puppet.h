#pragma once

// A stand-in for the decoder child that reports what a test tells it to, for testing the host
// alone: each "au" it gets is a step that names the report to send. Before reporting, it fills
// the reported bytes of the slot (as far as its segment goes) with one value, so a test can
// tell the pictures apart.

#include <cstdint>
#include <optional>

#include "orvella/decoder/pipe.h"

namespace orvella::decoder::testkit {

// Generation and epoch -1 stand for the ones the puppet was last given.
struct PuppetStep {
  FrameMsg report;
  std::uint8_t fill = 0;
};

// The step as an access unit's bytes: the report's record, then the fill value.
inline Bytes encode_step(const PuppetStep& step) {
  Bytes out = encode_frame(step.report);
  out.push_back(step.fill);
  return out;
}

inline std::optional<PuppetStep> decode_step(ByteView bytes) {
  if (bytes.size() < RECORD_HEADER + 1) return std::nullopt;
  std::optional<Result> r =
      decode_result(bytes.subspan(RECORD_HEADER, bytes.size() - 1 - RECORD_HEADER));
  if (!r || !std::holds_alternative<FrameMsg>(*r)) return std::nullopt;
  return PuppetStep{std::get<FrameMsg>(*r), bytes.back()};
}

}  // namespace orvella::decoder::testkit
