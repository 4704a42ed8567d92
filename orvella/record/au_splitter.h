#pragma once

// AuSplitter cuts an Annex-B byte stream, arriving in pieces of any size (the USB helper's
// output), into access units, so that the stream can be written one sample per picture.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvella/base/clock.h"

namespace orvella::record {

struct AccessUnit {
  std::vector<std::uint8_t> bytes;  // Annex-B, a 4-byte start code before each NAL unit
  MonoTime arrival;                 // when the piece holding its first byte arrived
};

class AuSplitter {
 public:
  // A NAL unit longer than this (from its start code to the next) is dropped whole, and the
  // splitter goes on at the next start code: a stream with no start codes must not grow
  // without end.
  static constexpr std::size_t MAX_PENDING = 8u << 20;

  // Appends the units that `piece` completes to `out`. A unit is complete once the first NAL
  // unit of the next one has been seen whole. However the stream is cut into pieces, the units
  // and dropped_bytes() come out the same.
  void feed(std::span<const std::uint8_t> piece, MonoTime arrival, std::vector<AccessUnit>& out);
  // Appends what is pending as a last unit (the end of the stream), if it holds a picture.
  void flush(std::vector<AccessUnit>& out);
  // The non-zero bytes of the stream that reached no unit: those before the first start code,
  // those of a NAL unit dropped by the MAX_PENDING rule, and those of NAL units left without a
  // picture at the end. Zero bytes are not counted, since whether one is part of a start code
  // or trailing padding depends on what follows; nor is the 01 that ends a start code.
  std::size_t dropped_bytes() const { return _dropped; }

 private:
  void take_nal(std::span<const std::uint8_t> nal, MonoTime arrival, std::vector<AccessUnit>& out);
  void drop(std::span<const std::uint8_t> bytes);

  // From the start code of the NAL unit being received on (_in_nal), or else the last bytes
  // of what belongs to no NAL unit, which may begin a start code.
  std::vector<std::uint8_t> _buf;
  bool _in_nal = false;          // _buf starts with a start code
  MonoTime _nal_arrival{};       // arrival of that start code
  AccessUnit _au;                // the unit being gathered
  bool _au_has_picture = false;  // it holds a slice
  std::size_t _dropped = 0;
};

}  // namespace orvella::record
