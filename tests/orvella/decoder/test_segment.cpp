#include <gtest/gtest.h>

#include "orvella/decoder/segment.h"

namespace orvella::decoder {
namespace {

TEST(DecoderSegment, SizesFollowTheConfiguredPicturePlusPad) {
  EXPECT_EQ(segment_row_bytes(4096), 16448u);
  EXPECT_EQ(segment_bytes(4096, 4096), 67634176u);
  EXPECT_EQ(segment_row_bytes(320), 1344u);
  EXPECT_EQ(segment_bytes(320, 640), 881664u);
  EXPECT_EQ(segment_row_bytes(1170), 4800u);  // (1170 + 16) * 4 = 4744, rounded up to 64
  EXPECT_EQ(segment_bytes(1170, 2532), 4800u * 2548u);
}
}  // namespace
}  // namespace orvella::decoder
