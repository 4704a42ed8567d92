// Access units from files and from the synthetic picture: what ovl1-phone puts in AU frames.

#include <gtest/gtest.h>

#include "orvella/protocol/h264.h"
#include "orvella/receiver/au_check.h"
#include "tests/support/h264_writer.h"
#include "tools/ovl1-phone/annexb.h"
#include "tools/ovl1-phone/synth.h"

namespace orvella::phone {
namespace {

using testing_support::append_nal;

int nal_count(const Bytes& au) {
  int n = 0;
  for ([[maybe_unused]] const auto& nal : protocol::iter_nals(au)) ++n;
  return n;
}

TEST(SplitAccessUnits, CutsAtParameterSetsAndFirstSlices) {
  const Bytes sps{0x67, 0x42, 0x00, 0x1F}, pps{0x68, 0xCE, 0x38, 0x80};
  const Bytes idr_first{0x65, 0x88}, idr_second{0x65, 0x40};  // first_mb 0, then not 0
  const Bytes slice_first{0x41, 0x9A}, aud{0x09, 0xF0}, sei{0x06, 0x05};
  Bytes stream{0xAA};  // junk before the first start code is ignored
  for (const Bytes* nal : {&sps, &pps, &idr_first, &idr_second,  // AU 1: one picture, 2 slices
                           &slice_first,                         // AU 2
                           &aud, &slice_first,                   // AU 3
                           &sei, &slice_first}) {                // AU 4
    append_nal(stream, *nal);
  }
  const auto units = split_access_units(stream);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(nal_count(units[0].bytes), 4);
  EXPECT_TRUE(units[0].is_idr);
  EXPECT_TRUE(units[0].has_sps);
  EXPECT_EQ(nal_count(units[1].bytes), 1);
  EXPECT_FALSE(units[1].is_idr);
  EXPECT_EQ(nal_count(units[2].bytes), 2);
  EXPECT_EQ(nal_count(units[3].bytes), 2);
  EXPECT_TRUE(split_access_units(Bytes{1, 2, 3}).empty());
}

TEST(SplitAccessUnits, OneUnitPerFrameOfARealStream) {
  const Bytes stream = testing_support::x264_stream(320, 240, 12);
  const auto units = split_access_units(stream);
  ASSERT_EQ(units.size(), 12u);
  EXPECT_TRUE(units[0].is_idr);
  EXPECT_TRUE(units[0].has_sps);
  const auto size = first_sps_size(stream);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320);
  EXPECT_EQ(size->height, 240);
  // Every unit passes the receiver's check in order.
  bool sps_ok = false;
  for (const auto& au : units) {
    const auto verdict = receiver::check_au(au.bytes, {320, 240}, sps_ok);
    EXPECT_TRUE(verdict.accept);
    sps_ok = verdict.sps_ok;
  }
}

class SynthLook : public testing::TestWithParam<Look> {};

TEST_P(SynthLook, TallPictureStartsWithAnIdrCarryingItsSize) {
  SynthSettings settings;
  settings.look = GetParam();
  settings.width = 1170;
  settings.height = 2532;
  settings.gop = 4;
  Synth synth(settings);
  std::vector<AccessUnit> units;
  for (int i = 0; i < 6; ++i) units.push_back(synth.next());
  EXPECT_TRUE(units[0].is_idr && units[0].has_sps);
  EXPECT_FALSE(units[1].is_idr);
  EXPECT_TRUE(units[4].is_idr && units[4].has_sps);  // SPS again at every IDR
  const auto size = first_sps_size(units[0].bytes);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1170);
  EXPECT_EQ(size->height, 2532);
  EXPECT_NE(units[1].bytes, units[2].bytes);  // the picture moves
}

INSTANTIATE_TEST_SUITE_P(Synth, SynthLook, testing::Values(Look::bands, Look::home),
                         [](const auto& info) {
                           return std::string(info.param == Look::home ? "Home" : "Bands");
                         });

TEST(Synth, EveryLookFitsSmallAndOddShapes) {
  // The home screen's layout works in fractions of the width; tiny or wide pictures must
  // still draw inside their planes.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{16, 16}, {2532, 1170}, {64, 1000}}) {
    SynthSettings settings;
    settings.look = Look::home;
    settings.width = w;
    settings.height = h;
    Synth synth(settings);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(synth.next().bytes.empty()) << w << "x" << h;
  }
}

TEST(Synth, RefusesOddSizes) {
  SynthSettings settings;
  settings.width = 391;
  EXPECT_THROW(Synth{settings}, std::invalid_argument);
}

}  // namespace
}  // namespace orvella::phone
