/*
 * Checks check_au's per-unit verdict against an expected coded size. The verdict says whether to
 * accept an Annex B access unit, whether SPS agreement holds after it, and whether the unit
 * carries an IDR. The sps and au helpers build minimal baseline streams. The second test feeds
 * each verdict's sps_ok into the next call, as a receiving loop would.
 */
#include <gtest/gtest.h>

#include "orvella/protocol/h264.h"
#include "orvella/receiver/au_check.h"
#include "tests/support/h264_writer.h"

namespace orvella::receiver {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::append_nal;

// A baseline SPS of the given macroblock size without cropping.
Bytes sps(int width_mbs, int height_mbs, std::uint64_t sps_id = 0) {
  testing_support::BitWriter w;
  w.u(8, 66);
  w.u(8, 0);
  w.u(8, 31);
  w.ue(sps_id);
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // POC type 2
  w.ue(1);
  w.u(1, 0);
  w.ue(width_mbs - 1);
  w.ue(height_mbs - 1);
  w.u(1, 1);
  w.u(1, 1);
  // No frame cropping, so the coded size is whole macroblocks.
  w.u(1, 0);
  w.u(1, 0);
  return testing_support::make_nal(0x67, w.finish());
}

const Bytes PPS{0x68, 0xCE, 0x38, 0x80};
const Bytes IDR{0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes SLICE{0x41, 0x9A, 0x02};

Bytes au(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& nal : nals) append_nal(out, nal);
  return out;
}

constexpr CfgSize HD{1920, 1080};

TEST(CheckAu, SingleAuVerdicts) {
  struct Case {
    const char* what;
    Bytes au;
    bool sps_ok_before;
    AuVerdict verdict;
  };
  // 120x68 macroblocks give 1920x1088, which agrees with HD; 80x45 give 1280x720, which disagrees;
  // an sps_id of 32 is past H.264's 0 to 31 range, so that SPS cannot be parsed.
  const Bytes good = sps(120, 68), small = sps(80, 45), bad_id = sps(120, 68, 32);
  // Verdict order is accept, then sps_ok after this unit, then a flag set only for units carrying
  // an IDR.
  const Case cases[] = {
      {"agreeing SPS with IDR", au({good, PPS, IDR}), false, {true, true, true}},
      {"slice without SPS before any SPS", au({SLICE}), false, {false, false, false}},
      {"slice after an agreeing SPS", au({SLICE}), true, {true, true, false}},
      {"IDR without SPS after agreement", au({IDR}), true, {true, true, true}},
      {"disagreeing SPS clears agreement", au({small, PPS, IDR}), true, {false, false, false}},
      {"unparsable SPS clears agreement", au({bad_id, IDR}), true, {false, false, false}},
      {"two agreeing SPS", au({good, good, IDR}), false, {true, true, true}},
      {"second SPS disagrees", au({good, small, IDR}), false, {false, false, false}},
      {"empty AU keeps the state", Bytes{}, true, {false, true, false}},
      {"length-prefixed AU keeps the state",
       Bytes{0, 0, 0, 5, 0x65, 1, 2, 3, 4},
       true,
       {false, true, false}},
      {"PPS only after agreement", au({PPS}), true, {true, true, false}},
  };
  // Units without start codes, such as the empty and length-prefixed ones, are refused but leave
  // sps_ok as it was passed in.
  for (const auto& c : cases) {
    EXPECT_EQ(check_au(c.au, HD, c.sps_ok_before), c.verdict) << c.what;
  }
}

// After a disagreeing SPS, even an IDR is refused until an agreeing SPS arrives again.
TEST(CheckAu, RecoversAtTheNextAgreeingSps) {
  const Bytes good = sps(120, 68), small = sps(80, 45);
  bool sps_ok = false;
  const struct Step {
    Bytes au;
    bool accept;
  } steps[] = {
      {au({good, PPS, IDR}), true}, {au({SLICE}), true}, {au({small, IDR}), false},
      {au({SLICE}), false},         {au({IDR}), false},  {au({good, IDR}), true},
      {au({SLICE}), true},
  };
  int i = 0;
  for (const auto& step : steps) {
    const AuVerdict v = check_au(step.au, HD, sps_ok);
    EXPECT_EQ(v.accept, step.accept) << "step " << i++;
    sps_ok = v.sps_ok;
  }
}

}  // namespace
}  // namespace orvella::receiver
