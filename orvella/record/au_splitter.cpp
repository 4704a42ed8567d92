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

void AuSplitter::drop(std::span<const std::uint8_t> bytes) {
  _dropped += static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }));
}

void AuSplitter::feed(std::span<const std::uint8_t> piece, MonoTime arrival,
                      std::vector<AccessUnit>& out) {
  const std::size_t old = _buf.size();
  _buf.insert(_buf.end(), piece.begin(), piece.end());
  // Rescan the last two bytes of what was there: a start code may straddle the pieces.
  std::size_t from = old >= 2 ? old - 2 : 0;
  if (_in_nal) from = std::max<std::size_t>(from, 3);
  std::size_t nal_start = 0;
  for (;;) {
    const std::size_t code = protocol::find_start_code(_buf, from);
    if (code >= _buf.size()) break;
    if (!_in_nal) {
      drop(std::span(_buf).first(code));
    } else if (code - nal_start > MAX_PENDING) {
      drop(std::span(_buf).subspan(nal_start + 3, code - nal_start - 3));
    } else {
      take_nal(std::span(_buf).subspan(nal_start + 3, code - nal_start - 3), _nal_arrival, out);
    }
    _in_nal = true;
    nal_start = code;
    _nal_arrival = arrival;
    from = code + 3;
  }
  // The last two bytes may begin a start code; everything before them is settled.
  const std::size_t settled = _buf.size() >= 2 ? _buf.size() - 2 : 0;
  if (_in_nal && settled - nal_start > MAX_PENDING) {
    // Longer than MAX_PENDING whatever follows: dropped now rather than held, and what comes
    // up to the next start code belongs to no unit either.
    drop(std::span(_buf).subspan(nal_start + 3, settled - nal_start - 3));
    _in_nal = false;
  } else if (_in_nal) {
    _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(nal_start));
    return;
  } else {
    drop(std::span(_buf).first(settled));
  }
  _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(settled));
}

void AuSplitter::flush(std::vector<AccessUnit>& out) {
  if (!_in_nal) {
    drop(_buf);
  } else if (_buf.size() > MAX_PENDING) {
    drop(std::span(_buf).subspan(3));
  } else {
    take_nal(std::span(_buf).subspan(3), _nal_arrival, out);
  }
  _buf.clear();
  _in_nal = false;
  if (_au_has_picture) {
    out.push_back(std::move(_au));
  } else {
    for (const protocol::Nal& nal : protocol::iter_nals(_au.bytes)) {
      drop(std::span(_au.bytes).subspan(nal.start, nal.end - nal.start));
    }
  }
  _au = {};
  _au_has_picture = false;
}

}  // namespace orvella::record
