// The access-unit splitter of the phone-stream recorder on any byte stream: however the stream
// is cut into pieces (whole, byte by byte, or pieces whose sizes the input draws), it must give
// the same units and the same count of dropped bytes, and every unit must begin with a start
// code.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "orvella/record/au_splitter.h"

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t dropped = 0;
  bool operator==(const Outcome&) const = default;
};

// `next` gives the size of the next piece from the bytes left.
Outcome split(std::span<const std::uint8_t> stream,
              const std::function<std::size_t(std::size_t)>& next) {
  orvella::record::AuSplitter splitter;
  std::vector<orvella::record::AccessUnit> units;
  while (!stream.empty()) {
    const std::size_t n = std::clamp<std::size_t>(next(stream.size()), 1, stream.size());
    splitter.feed(stream.first(n), orvella::MonoTime{}, units);
    stream = stream.subspan(n);
  }
  splitter.flush(units);
  Outcome out;
  for (auto& unit : units) out.units.push_back(std::move(unit.bytes));
  out.dropped = splitter.dropped_bytes();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte draws the pieces; the rest is the stream.
  const std::uint8_t seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const Outcome whole = split(stream, [](std::size_t left) { return left; });
  const Outcome bytes = split(stream, [](std::size_t) { return 1; });
  std::minstd_rand draw(seed + 1u);
  const std::size_t largest = 1 + seed % 64;
  const Outcome pieces = split(stream, [&](std::size_t) { return 1 + draw() % largest; });
  if (bytes != whole || pieces != whole) __builtin_trap();

  static constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};
  for (const auto& unit : whole.units) {
    if (unit.size() <= sizeof START_CODE || std::memcmp(unit.data(), START_CODE, 4) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
