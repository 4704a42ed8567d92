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
  // Bytes held for an unfinished unit beyond this are dropped (a stream with no start codes
  // must not grow without end), and the splitter starts again at the next start code.
  static constexpr std::size_t MAX_PENDING = 8u << 20;

  // Appends the units that `piece` completes to `out`. A unit is complete once the first NAL
  // unit of the next one has been seen whole.
  void feed(std::span<const std::uint8_t> piece, MonoTime arrival, std::vector<AccessUnit>& out);
  // Appends what is pending as a last unit (the end of the stream), if it holds a picture.
  void flush(std::vector<AccessUnit>& out);
  // Bytes dropped by the MAX_PENDING rule.
  std::size_t dropped_bytes() const { return _dropped; }

 private:
  void take_nal(std::span<const std::uint8_t> nal, MonoTime arrival, std::vector<AccessUnit>& out);

  std::vector<std::uint8_t> _buf;  // from the start code of the NAL unit being received on
  bool _in_nal = false;            // _buf starts with a start code
  MonoTime _nal_arrival{};         // arrival of that start code
  AccessUnit _au;                  // the unit being gathered
  bool _au_has_picture = false;    // it holds a slice
  std::size_t _dropped = 0;
};

}  // namespace orvella::record
