/*
 * Inspects H.264 Annex-B data without decoding it. find_start_code locates 00 00 01 codes, and
 * NalRange's iterator walks from code to code, yielding each NAL's header position, end and type.
 * For an SPS, unescape strips emulation-prevention bytes, and Bits reads the result MSB-first with
 * Exp-Golomb codes. sps_dimensions skips fields up to the picture size and applies cropping, and
 * sps_matches compares that size with the configured one within SPS_SLACK.
 */
#include "orvella/protocol/h264.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvella::protocol {

std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  // memchr for the 01 is vectorised by libc; the two zeros before it are checked only at
  // each hit, which in compressed data comes about every 256 bytes.
  const std::size_t n = data.size();
  const std::uint8_t* base = data.data();
  // Searching for the 01 from from+2 keeps p-2 at or after `from`, so the two bytes checked before
  // a hit are always in range; for 00 00 01 at from=0 the hit is p=2 and 0 is returned.
  std::size_t i = from + 2;
  while (i < n) {
    const void* hit = std::memchr(base + i, 0x01, n - i);
    if (hit == nullptr) break;
    const auto p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[p - 1] == 0 && base[p - 2] == 0) return p - 2;
    i = p + 1;
  }
  return n;
}

NalRange::iterator::iterator(std::span<const std::uint8_t> au, std::size_t first_code)
    : _au(au), _next(first_code), _done(false) {
  advance();
}

void NalRange::iterator::advance() {
  const std::size_t n = _au.size();
  while (_next < n) {
    const std::size_t begin = _next + 3;
    const std::size_t code = find_start_code(_au, begin);
    std::size_t end = code;
    // The zero in front of a 4-byte start code belongs to the code, not to this NAL.
    if (code < n && end > begin && _au[end - 1] == 0) --end;
    _next = code;
    // Back-to-back start codes give an empty NAL, which is skipped by looping to the next code.
    if (end > begin) {
      _nal = Nal{_au[begin] & 0x1F, begin, end};
      return;
    }
  }
  _done = true;
}

NalRange::iterator NalRange::begin() const {
  const std::size_t first = find_start_code(_au, 0);
  // With no start code the range is empty; end() is a default iterator, which counts as done.
  if (first >= _au.size()) return end();
  return iterator(_au, first);
}

std::span<const std::uint8_t> detail::unescape(std::span<const std::uint8_t> nal,
                                               std::vector<std::uint8_t>& storage) {
  const std::size_t n = nal.size();
  std::size_t first = n;
  // Starting at index 2 keeps nal[p-2] in range, as in find_start_code.
  for (std::size_t i = 2; i < n;) {
    const void* hit = std::memchr(nal.data() + i, 0x03, n - i);
    if (hit == nullptr) break;
    const auto p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - nal.data());
    if (nal[p - 1] == 0 && nal[p - 2] == 0) {
      first = p;
      break;
    }
    i = p + 1;
  }
  if (first == n) return nal;

  storage.assign(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(first));
  int zeros = 0;  // the zeros before `first` were consumed by the match
  for (std::size_t i = first + 1; i < n; ++i) {
    const std::uint8_t b = nal[i];
    // 00 00 03 01 becomes 00 00 01: the 03 after two zeros is dropped.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;  // the kept zeros must not pair with what follows
      continue;
    }
    storage.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return storage;
}

std::uint32_t detail::Bits::u(int n) {
  if (n == 0) return 0;
  // Checked before reading, so a short SPS throws instead of reading past the data.
  if (_data.size() * 8 - _pos < static_cast<std::size_t>(n)) throw SpsError("SPS truncated");
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++_pos) {
    v = (v << 1) | ((_data[_pos >> 3] >> (7 - (_pos & 7))) & 1u);
  }
  return v;
}

std::uint32_t detail::Bits::ue() {
  int zeros = 0;
  while (u(1) == 0) {
    // The cap of 32 zeros keeps the shift below from reaching 1 << 32.
    if (++zeros == 32) throw SpsError("bad exp-golomb");
  }
  // Codeword 00111 has two leading zeros and suffix 11: (4 - 1) + 3 = 6.
  return ((std::uint32_t{1} << zeros) - 1) + u(zeros);
}

std::int64_t detail::Bits::se() {
  const std::int64_t k = ue();
  // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
  return (k & 1) ? (k + 1) / 2 : -(k / 2);
}

namespace {

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
constexpr std::array<std::uint32_t, 13> CHROMA_PROFILES{100, 110, 122, 244, 44,  83, 86,
                                                        118, 128, 138, 139, 134, 135};

bool has_chroma_fields(std::uint32_t profile_idc) {
  return std::find(CHROMA_PROFILES.begin(), CHROMA_PROFILES.end(), profile_idc) !=
         CHROMA_PROFILES.end();
}

void skip_scaling_list(detail::Bits& bits, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const std::int64_t delta = bits.se();
      // The double modulo keeps `next` in 0..255 even for a negative delta; once it is 0, no more
      // deltas are read.
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

// At most this much of an SPS is looked at; the fields we need come long before its end.
constexpr std::size_t SPS_WINDOW = 200;

}  // namespace

SpsDimensions sps_dimensions(std::span<const std::uint8_t> nal) {
  const auto window = nal.first(std::min(nal.size(), SPS_WINDOW));
  std::vector<std::uint8_t> storage;
  // subspan(1) drops the 1-byte NAL header so that parsing starts at profile_idc.
  detail::Bits bits(detail::unescape(window.empty() ? window : window.subspan(1), storage));

  const std::uint32_t profile_idc = bits.u(8);
  bits.u(8);  // constraint flags and reserved bits
  bits.u(8);  // level_idc
  if (bits.ue() > 31) throw SpsError("sps id");

  std::uint32_t chroma_format_idc = 1;
  std::uint32_t separate_colour_plane = 0;
  if (has_chroma_fields(profile_idc)) {
    chroma_format_idc = bits.ue();
    if (chroma_format_idc > 3) throw SpsError("chroma_format_idc");
    if (chroma_format_idc == 3) separate_colour_plane = bits.u(1);
    bits.ue();  // bit_depth_luma_minus8
    bits.ue();  // bit_depth_chroma_minus8
    bits.u(1);  // qpprime_y_zero_transform_bypass_flag
    if (bits.u(1)) {
      // 4:4:4 has 12 lists, other formats 8; the first six are 4x4 (16 entries), the rest 8x8
      // (64).
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (bits.u(1)) skip_scaling_list(bits, i < 6 ? 16 : 64);
      }
    }
  }

  bits.ue();  // log2_max_frame_num_minus4
  switch (bits.ue()) {
    case 0:
      bits.ue();  // log2_max_pic_order_cnt_lsb_minus4
      break;
    case 1: {
      bits.u(1);  // delta_pic_order_always_zero_flag
      bits.se();  // offset_for_non_ref_pic
      bits.se();  // offset_for_top_to_bottom_field
      const std::uint32_t cycle = bits.ue();
      // Capping the cycle bounds the loop below at 255 reads.
      if (cycle > 255) throw SpsError("poc cycle");
      for (std::uint32_t i = 0; i < cycle; ++i) bits.se();
      break;
    }
    case 2:
      break;
    default:
      throw SpsError("poc type");
  }

  bits.ue();  // max_num_ref_frames
  bits.u(1);  // gaps_in_frame_num_value_allowed_flag
  // Adding 1 in 64 bits avoids overflow when ue() returns its largest value.
  const std::int64_t width_mbs = std::int64_t{bits.ue()} + 1;
  const std::int64_t height_map_units = std::int64_t{bits.ue()} + 1;
  const std::int64_t frame_mbs_only = bits.u(1);
  if (!frame_mbs_only) bits.u(1);  // mb_adaptive_frame_field_flag
  bits.u(1);                       // direct_8x8_inference_flag

  SpsDimensions dims{};
  dims.coded_width = width_mbs * 16;
  // Without frame_mbs_only the height counts field pairs: 34 map units give 2 * 34 * 16 = 1088.
  dims.coded_height = (2 - frame_mbs_only) * height_map_units * 16;
  dims.cropped_width = dims.coded_width;
  dims.cropped_height = dims.coded_height;
  if (bits.u(1)) {
    const std::int64_t left = bits.ue(), right = bits.ue(), top = bits.ue(), bottom = bits.ue();
    const std::uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    std::int64_t unit_x = 1, unit_y = 2 - frame_mbs_only;
    if (chroma_array_type != 0) {
      unit_x = chroma_format_idc == 3 ? 1 : 2;
      // For 4:2:0 progressive, both units are 2: a bottom crop of 4 turns 1088 into 1080.
      unit_y = (chroma_format_idc == 1 ? 2 : 1) * (2 - frame_mbs_only);
    }
    dims.cropped_width -= unit_x * (left + right);
    dims.cropped_height -= unit_y * (top + bottom);
    if (dims.cropped_width <= 0 || dims.cropped_height <= 0) throw SpsError("crop");
  }
  return dims;
}

bool sps_matches(const SpsDimensions& dims, int cfg_w, int cfg_h) {
  // Cropped size must lie within SPS_SLACK of the configured size either way, and coded size may
  // exceed it by at most SPS_SLACK; 1920x1088 coded with 1920x1080 cropped matches 1920x1080.
  const auto near = [](std::int64_t a, int b) { return a - b <= SPS_SLACK && b - a <= SPS_SLACK; };
  return near(dims.cropped_width, cfg_w) && near(dims.cropped_height, cfg_h) &&
         dims.coded_width <= cfg_w + SPS_SLACK && dims.coded_height <= cfg_h + SPS_SLACK;
}

}  // namespace orvella::protocol
