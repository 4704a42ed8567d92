#pragma once

#include <cstdint>
#include <span>

namespace orvella::receiver {

struct CfgSize {
  int width;
  int height;
};

struct AuVerdict {
  bool accept;
  bool sps_ok;  // the session's new state
  bool is_idr;
  bool operator==(const AuVerdict&) const = default;
};

// Decides whether one access unit may reach the decoder, whose buffers are sized from
// CONFIG. `sps_ok` is the session's memory that an SPS agreeing with the current CONFIG
// has been seen; it starts false and every size-changing CONFIG clears it.
AuVerdict check_au(std::span<const std::uint8_t> au, CfgSize cfg, bool sps_ok);

}  // namespace orvella::receiver
