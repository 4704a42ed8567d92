#include "orvella/record/au_splitter.h"

#include <algorithm>

#include "orvella/protocol/h264.h"

namespace orvella::record {
namespace {

constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};

bool is_slice(int type) {
  return type == protocol::NAL_SLICE || type == protocol::NAL_IDR;
}

// A NAL unit that can only stand at the start of a unit or before its first slice:
// delimiter, SEI, parameter sets, and the reserved types 14 to 18.
bool opens_unit(int type) {
  return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
}

}  // namespace

void AuSplitter::take_nal(std::span<const std::uint8_t> nal, MonoTime arrival,
                          std::vector<AccessUnit>& out) {
  // Drop the zero bytes that belong to the next start code (a 4-byte code, or trailing zeros).
  while (!nal.empty() && nal.back() == 0) nal = nal.first(nal.size() - 1);
  if (nal.empty()) return;
  const int type = nal[0] & 0x1f;
  // A slice whose first_mb_in_slice is 0 (its first Exp-Golomb bit is 1) begins a picture.
  const bool first_slice = is_slice(type) && nal.size() > 1 && (nal[1] & 0x80) != 0;
  if (_au_has_picture && (opens_unit(type) || first_slice)) {
    out.push_back(std::move(_au));
    _au = {};
    _au_has_picture = false;
  }
  if (_au.bytes.empty()) _au.arrival = arrival;
  _au.bytes.insert(_au.bytes.end(), std::begin(START_CODE), std::end(START_CODE));
  _au.bytes.insert(_au.bytes.end(), nal.begin(), nal.end());
  _au_has_picture = _au_has_picture || is_slice(type);
}

void AuSplitter::feed(std::span<const std::uint8_t> piece, MonoTime arrival,
                      std::vector<AccessUnit>& out) {
  const std::size_t old = _buf.size();
  _buf.insert(_buf.end(), piece.begin(), piece.end());
  // Rescan the last bytes of what was there: a start code may straddle the pieces.
  std::size_t from = old >= 3 ? old - 3 : 0;
  if (_in_nal) from = std::max<std::size_t>(from, 3);
  std::size_t nal_start = 0;
  for (;;) {
    const std::size_t code = protocol::find_start_code(_buf, from);
    if (code >= _buf.size()) break;
    if (_in_nal) {
      take_nal(std::span(_buf).subspan(nal_start + 3, code - nal_start - 3), _nal_arrival, out);
    } else {
      // Bytes before the first start code belong to no unit (its own leading zeros aside).
      std::size_t junk = code;
      while (junk > 0 && _buf[junk - 1] == 0) --junk;
      _dropped += junk;
    }
    _in_nal = true;
    nal_start = code;
    _nal_arrival = arrival;
    from = code + 3;
  }
  if (!_in_nal) {
    // Keep the last two bytes, which may begin a start code.
    const std::size_t keep = std::min<std::size_t>(_buf.size(), 2);
    _dropped += static_cast<std::size_t>(
        std::count_if(_buf.begin(), _buf.end() - static_cast<std::ptrdiff_t>(keep),
                      [](std::uint8_t b) { return b != 0; }));
    _buf.erase(_buf.begin(), _buf.end() - static_cast<std::ptrdiff_t>(keep));
    return;
  }
  _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(nal_start));
  if (_buf.size() > MAX_PENDING) {
    _dropped += _buf.size();
    _buf.clear();
    _in_nal = false;
  }
}

void AuSplitter::flush(std::vector<AccessUnit>& out) {
  if (_in_nal && _buf.size() > 3) take_nal(std::span(_buf).subspan(3), _nal_arrival, out);
  _buf.clear();
  _in_nal = false;
  if (_au_has_picture) out.push_back(std::move(_au));
  _au = {};
  _au_has_picture = false;
}

}  // namespace orvella::record
