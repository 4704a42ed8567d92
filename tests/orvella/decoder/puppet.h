#pragma once

// A stand-in for the decoder child that reports what a test tells it to, for testing the host
// alone: each "au" it gets is a step that names the report to send. Before reporting, it fills
// the reported bytes of the slot (as far as its segment goes) with one value, so a test can
// tell the pictures apart. Like the real child it confines itself before its first unit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// What code smuggled into a decoder might try; the confined puppet must be ended by its filter
// at each. A unit starting with FORBIDDEN_TAG names one: the tag, the action's byte, then its
// argument (a path, a port).
struct Forbidden {
  enum What : std::uint8_t {
    open_file,  // arg: the file's path
    make_socket,
    connect_port,  // arg: a port on the loopback address
    run_program,   // arg: the program's path
    signal_parent,
    trace_parent,
    start_process,
    map_executable,
  };
  What what;
  std::string arg;
};
inline constexpr std::string_view FORBIDDEN_TAG = "puppet-try:";

inline Bytes encode_forbidden(const Forbidden& f) {
  Bytes out(FORBIDDEN_TAG.begin(), FORBIDDEN_TAG.end());
  out.push_back(f.what);
  out.insert(out.end(), f.arg.begin(), f.arg.end());
  return out;
}

inline std::optional<Forbidden> decode_forbidden(ByteView bytes) {
  if (bytes.size() <= FORBIDDEN_TAG.size() ||
      !std::equal(FORBIDDEN_TAG.begin(), FORBIDDEN_TAG.end(), bytes.begin()))
    return std::nullopt;
  const auto what = static_cast<Forbidden::What>(bytes[FORBIDDEN_TAG.size()]);
  return Forbidden{what, std::string(bytes.begin() + FORBIDDEN_TAG.size() + 1, bytes.end())};
}

}  // namespace orvella::decoder::testkit
