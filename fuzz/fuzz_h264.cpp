// Access units from an untrusted peer: NAL scan, SPS parse and the accept decision.
#include <cstdint>
#include <span>

#include "orvella/protocol/h264.h"
#include "orvella/receiver/au_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvella;
  if (size < 3) return 0;
  // Each configured side is 1 + byte * 16, from 1 to 4081; a byte of 2 gives 33.
  const receiver::CfgSize cfg{1 + data[0] * 16, 1 + data[1] * 16};
  const bool sps_ok = data[2] & 1;
  const std::span<const std::uint8_t> au(data + 3, size - 3);

  std::size_t last_end = 0;
  for (const protocol::Nal& nal : protocol::iter_nals(au)) {
    // NALs must come in order, not overlap, be non-empty and lie inside the access unit.
    if (nal.start < last_end || nal.end <= nal.start || nal.end > au.size()) __builtin_trap();
    last_end = nal.end;
    try {
      const auto dims = protocol::sps_dimensions(au.subspan(nal.start, nal.end - nal.start));
      if (dims.cropped_width <= 0 || dims.cropped_height <= 0) __builtin_trap();
      protocol::sps_matches(dims, cfg.width, cfg.height);
    } catch (const protocol::SpsError&) {
    }
  }
  const receiver::AuVerdict v = receiver::check_au(au, cfg, sps_ok);
  // Traps when the verdict accepts a unit whose sps_ok is false.
  if (v.accept != v.sps_ok && v.accept) __builtin_trap();
  return 0;
}
