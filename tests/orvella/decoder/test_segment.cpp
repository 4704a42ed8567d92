/*
 * Pins the decoder segment arithmetic: a row is (width + 16) × 4 bytes rounded up to a multiple of
 * 64, a picture spans height + 16 such rows, and the total splits into equal slots that are each
 * aligned and big enough for one picture.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvella/decoder/segment.h"

namespace orvella::decoder {
namespace {

TEST(DecoderSegment, SizesFollowTheConfiguredPicturePlusPad) {
  // (4096 + 16) × 4 = 16448, already a multiple of 64; 4112 rows of it give 67634176.
  EXPECT_EQ(segment_row_bytes(4096), 16448u);
  EXPECT_EQ(segment_bytes(4096, 4096), 67634176u);
  EXPECT_EQ(segment_row_bytes(320), 1344u);
  EXPECT_EQ(segment_bytes(320, 640), 881664u);
  EXPECT_EQ(segment_row_bytes(1170), 4800u);  // (1170 + 16) * 4 = 4744, rounded up to 64
  // 2532 + 16 = 2548 rows of the rounded 4800-byte row.
  EXPECT_EQ(segment_bytes(1170, 2532), 4800u * 2548u);
}

TEST(DecoderSegment, HoldsAlignedSlotsThatBothSidesFindAlike) {
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{320, 640}, Case{1170, 2532}, Case{1920, 1080}, Case{4096, 4096}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::size_t total = segment_total_bytes(c.width, c.height);
    // The slot size is derived from the total alone, so any side that knows only the total
    // computes the same slot offsets.
    const std::size_t slot = slot_bytes_of(total);
    EXPECT_EQ(slot % SLOT_ALIGN, 0u);
    EXPECT_GE(slot, segment_bytes(c.width, c.height));
    EXPECT_LT(slot, segment_bytes(c.width, c.height) + SLOT_ALIGN);
    EXPECT_EQ(slot * PICTURE_SLOTS, total);
  }
  EXPECT_EQ(segment_total_bytes(320, 640), 3u * 917504u);  // 881664 in 14 blocks of 64 KiB
}
}  // namespace
}  // namespace orvella::decoder
