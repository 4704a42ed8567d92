#pragma once

// Cheap H.264 inspection on the connection thread: split an Annex-B access unit into NAL
// units and read the picture size from sequence parameter sets, so that a stream whose size
// disagrees with CONFIG never reaches the decoder.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvella::protocol {

inline constexpr int NAL_SLICE = 1;
inline constexpr int NAL_IDR = 5;
inline constexpr int NAL_SPS = 7;
inline constexpr int NAL_PPS = 8;
inline constexpr int SPS_SLACK = 16;

struct Nal {
  int type;           // low 5 bits of the NAL header
  std::size_t start;  // position of the header byte
  std::size_t end;    // one past the last byte
  bool operator==(const Nal&) const = default;
};

// Forward range over the NAL units of an Annex-B byte string. Bytes before the first start
// code are ignored; empty NALs are skipped; a NAL followed by a 4-byte start code gives up
// that code's leading zero. Holds a view: the AU must outlive the range.
class NalRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Nal;
    using difference_type = std::ptrdiff_t;
    using pointer = const Nal*;
    using reference = const Nal&;

    iterator() = default;
    const Nal& operator*() const { return _nal; }
    const Nal* operator->() const { return &_nal; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      advance();
      return old;
    }
    bool operator==(const iterator& other) const {
      return _done == other._done && (_done || _next == other._next);
    }

   private:
    friend class NalRange;
    iterator(std::span<const std::uint8_t> au, std::size_t first_code);
    void advance();

    std::span<const std::uint8_t> _au;
    std::size_t _next = 0;  // position of the next start code, or npos
    Nal _nal{};
    bool _done = true;
  };

  explicit NalRange(std::span<const std::uint8_t> au) : _au(au) {}
  iterator begin() const;
  iterator end() const { return {}; }

 private:
  std::span<const std::uint8_t> _au;
};

inline NalRange iter_nals(std::span<const std::uint8_t> au) {
  return NalRange(au);
}

// Position of the first 00 00 01 at or after `from`, or the AU's size when there is none.
std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from);

// Malformed SPS: "SPS truncated", "bad exp-golomb", "sps id", "chroma_format_idc",
// "poc cycle", "poc type" or "crop".
class SpsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The SPS reader's inner steps, exposed for their tests.
namespace detail {

// Removes emulation-prevention bytes. Returns `nal` itself when there are none (the common
// case, no copy); otherwise fills `storage` and returns a view of it.
std::span<const std::uint8_t> unescape(std::span<const std::uint8_t> nal,
                                       std::vector<std::uint8_t>& storage);

// MSB-first bit reader with Exp-Golomb codes, over an unescaped RBSP.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> data) : _data(data) {}
  std::uint32_t u(int n);
  std::uint32_t ue();
  std::int64_t se();

 private:
  std::span<const std::uint8_t> _data;
  std::size_t _pos = 0;  // in bits
};

}  // namespace detail

// 64-bit because a hostile SPS can declare sizes far beyond any int.
struct SpsDimensions {
  std::int64_t coded_width;
  std::int64_t coded_height;
  std::int64_t cropped_width;
  std::int64_t cropped_height;
  bool operator==(const SpsDimensions&) const = default;
};

// `nal` starts with the 1-byte NAL header. Throws SpsError.
SpsDimensions sps_dimensions(std::span<const std::uint8_t> nal);
bool sps_matches(const SpsDimensions& dims, int cfg_w, int cfg_h);

}  // namespace orvella::protocol
