#include "tools/ovl1-phone/annexb.h"

#include "orvella/protocol/h264.h"

namespace orvella::phone {

namespace {

constexpr int NAL_SEI = 6;
constexpr int NAL_AUD = 9;

bool is_slice(int type) {
  return type == protocol::NAL_SLICE || type == protocol::NAL_IDR;
}

// A NAL that opens a new access unit once the current one holds a slice.
bool opens_unit(int type, std::span<const std::uint8_t> nal) {
  if (type == NAL_AUD || type == protocol::NAL_SPS || type == protocol::NAL_PPS ||
      type == NAL_SEI || (type >= 14 && type <= 18)) {
    return true;
  }
  // first_mb_in_slice is the first ue(v) after the header; a leading 1 bit means 0.
  return is_slice(type) && nal.size() > 1 && (nal[1] & 0x80) != 0;
}

}  // namespace

std::vector<AccessUnit> split_access_units(std::span<const std::uint8_t> stream) {
  std::vector<AccessUnit> units;
  AccessUnit current;
  bool has_slice = false;
  for (const protocol::Nal& n : protocol::iter_nals(stream)) {
    const auto nal = stream.subspan(n.start, n.end - n.start);
    if (has_slice && opens_unit(n.type, nal)) {
      units.push_back(std::move(current));
      current = {};
      has_slice = false;
    }
    current.bytes.insert(current.bytes.end(), {0, 0, 0, 1});
    current.bytes.insert(current.bytes.end(), nal.begin(), nal.end());
    has_slice = has_slice || is_slice(n.type);
    current.is_idr = current.is_idr || n.type == protocol::NAL_IDR;
    current.has_sps = current.has_sps || n.type == protocol::NAL_SPS;
  }
  if (!current.bytes.empty()) units.push_back(std::move(current));
  return units;
}

std::optional<PictureSize> first_sps_size(std::span<const std::uint8_t> stream) {
  for (const protocol::Nal& n : protocol::iter_nals(stream)) {
    if (n.type != protocol::NAL_SPS) continue;
    try {
      const auto dims = protocol::sps_dimensions(stream.subspan(n.start, n.end - n.start));
      return PictureSize{static_cast<int>(dims.cropped_width),
                         static_cast<int>(dims.cropped_height)};
    } catch (const protocol::SpsError&) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace orvella::phone
