#include "orvella/decoder/segment.h"

namespace orvella::decoder {
namespace {

constexpr std::size_t ROW_ALIGN = 64;

}  // namespace

std::size_t segment_row_bytes(int width) {
  std::size_t row = static_cast<std::size_t>(width + PAD) * BYTES_PER_PX;
  return (row + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
}

std::size_t segment_bytes(int width, int height) {
  return segment_row_bytes(width) * static_cast<std::size_t>(height + PAD);
}

}  // namespace orvella::decoder
