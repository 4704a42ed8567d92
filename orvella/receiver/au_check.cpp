/*
 * Walks the NAL units of one access unit, checks each SPS against the CONFIG size, and returns the
 * verdict together with the new SPS state for the caller to keep.
 */
#include "orvella/receiver/au_check.h"

#include "orvella/protocol/h264.h"

namespace orvella::receiver {

AuVerdict check_au(std::span<const std::uint8_t> au, CfgSize cfg, bool sps_ok) {
  bool any_nal = false, any_sps = false, idr = false;
  for (const protocol::Nal& nal : protocol::iter_nals(au)) {
    any_nal = true;
    if (nal.type == protocol::NAL_SPS) {
      try {
        const auto dims = protocol::sps_dimensions(au.subspan(nal.start, nal.end - nal.start));
        // An SPS with the wrong size, or one that cannot be parsed, rejects the unit and sets
        // sps_ok to false, so later units wait for a matching SPS.
        if (!protocol::sps_matches(dims, cfg.width, cfg.height)) return {false, false, false};
      } catch (const protocol::SpsError&) {
        return {false, false, false};
      }
      any_sps = true;
    } else if (nal.type == protocol::NAL_IDR) {
      idr = true;
    }
  }
  // A unit with no NAL units is rejected but leaves the state unchanged.
  if (!any_nal) return {false, sps_ok, false};
  if (any_sps) sps_ok = true;
  // Units without an SPS pass only after a matching SPS has been seen, in this unit or an earlier
  // one.
  return {sps_ok, sps_ok, idr};
}

}  // namespace orvella::receiver
