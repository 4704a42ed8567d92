/*
 * Sizes the shared segment: a padded BGRA row rounded up to 64 bytes, times padded rows, each slot
 * rounded up to SLOT_ALIGN, times PICTURE_SLOTS; slot_bytes_of recovers that slot length from the
 * total.
 */
#include "orvella/decoder/segment.h"

namespace orvella::decoder {
namespace {

constexpr std::size_t ROW_ALIGN = 64;

}  // namespace

std::size_t segment_row_bytes(int width) {
  std::size_t row = static_cast<std::size_t>(width + PAD) * BYTES_PER_PX;
  // Width 1000 gives (1000 + 16) * 4 = 4064 bytes, rounded up to 4096.
  return (row + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
}

std::size_t segment_bytes(int width, int height) {
  return segment_row_bytes(width) * static_cast<std::size_t>(height + PAD);
}

std::size_t segment_total_bytes(int width, int height) {
  const std::size_t slot =
      (segment_bytes(width, height) + SLOT_ALIGN - 1) / SLOT_ALIGN * SLOT_ALIGN;
  return slot * PICTURE_SLOTS;
}

std::size_t slot_bytes_of(std::size_t segment_size) {
  return segment_size / PICTURE_SLOTS / SLOT_ALIGN * SLOT_ALIGN;
}

}  // namespace orvella::decoder
