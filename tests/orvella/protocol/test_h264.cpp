/*
 * Tests the H.264 helpers: iter_nals, which splits an Annex B access unit on 3- and 4-byte start
 * codes; detail::unescape, which removes emulation-prevention bytes; detail::Bits, a bit reader
 * with fixed-width and Exp-Golomb reads; sps_dimensions, which gives coded and cropped sizes from
 * an SPS NAL; and sps_matches. SPS inputs come from the Sps builder, which writes
 * seq_parameter_set_data fields with a BitWriter and wraps them with make_nal, or from real
 * libx264 output. Parse failures are SpsError with fixed messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvella/protocol/h264.h"
#include "tests/support/h264_writer.h"

namespace orvella::protocol {
namespace {

using testing::ElementsAre;
using testing_support::BitWriter;
using testing_support::make_nal;
using Bytes = std::vector<std::uint8_t>;

// Copies every Nal from iter_nals so the results can be compared as a vector.
std::vector<Nal> nals(const Bytes& au) {
  std::vector<Nal> out;
  for (const Nal& nal : iter_nals(au)) out.push_back(nal);
  return out;
}

TEST(IterNals, SplitsOnThreeAndFourByteStartCodes) {
  const Bytes au{0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0xDD};
  // Each Nal is {type, start, end}: start is the index of the header byte and end is where the
  // next start code begins. The zero before the 4-byte code at index 5 belongs to that code, so
  // the first NAL ends at 5 and the next header is at 9.
  EXPECT_THAT(nals(au), ElementsAre(Nal{7, 3, 5}, Nal{8, 9, 11}, Nal{5, 14, 17}));
}

TEST(IterNals, Boundaries) {
  struct Case {
    const char* what;
    Bytes au;
    std::vector<Nal> expected;
  };
  // Type is the header byte AND 0x1F, so 0xE7 gives 7. In the "one zero" case, the bytes 0 0 0 0 1
  // give one zero to the earlier NAL (end 6) and the remaining 0 0 0 1 form the start code.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no start code (length-prefixed AU)", {0, 0, 0, 5, 0x65, 1, 2, 3, 4}, {}},
      {"leading garbage ignored", {9, 9, 0, 0, 1, 0x41, 7}, {{1, 5, 7}}},
      {"start code as the last bytes", {0, 0, 1, 0x41, 7, 0, 0, 1}, {{1, 3, 5}}},
      {"only a start code", {0, 0, 1}, {}},
      {"back-to-back start codes skipped", {0, 0, 1, 0, 0, 1, 0x65, 1}, {{5, 6, 8}}},
      {"trailing zeros stay at the end", {0, 0, 1, 0x65, 1, 0, 0}, {{5, 3, 7}}},
      {"only one zero given to a longer code",
       {0, 0, 1, 0x41, 1, 0, 0, 0, 0, 1, 0x41},
       {{1, 3, 6}, {1, 10, 11}}},
      {"forbidden and ref bits ignored", {0, 0, 1, 0xE7, 1}, {{7, 3, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(nals(c.au), c.expected) << c.what;
}

TEST(IterNals, FindsStartCodesAcrossALargeAu) {
  Bytes au(1 << 20, 0xFF);
  // The rest of the 1 MiB is 0xFF. The byte before mid is 0xFF, so the first NAL ends exactly at
  // mid.
  au[0] = 0, au[1] = 0, au[2] = 1, au[3] = 0x65;
  const std::size_t mid = 700001;
  au[mid] = 0, au[mid + 1] = 0, au[mid + 2] = 1, au[mid + 3] = 0x41;
  au[mid + 10] = 0x01;  // a lone 01 without zeros is no start code
  EXPECT_THAT(nals(au), ElementsAre(Nal{5, 3, mid}, Nal{1, mid + 3, au.size()}));
}

TEST(Unescape, DropsEmulationPreventionBytes) {
  struct Case {
    Bytes in;
    Bytes out;
  };
  // A 3 is dropped only after two zeros. Dropping it resets the zero count, so in 0 0 3 3 the
  // second 3 stays.
  const Case cases[] = {
      {{0x67, 0, 0, 3, 1}, {0x67, 0, 0, 1}},
      {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
      {{0, 0, 3, 3}, {0, 0, 3}},  // the kept zeros never pair with later bytes
      {{0, 0, 0, 3, 2}, {0, 0, 0, 2}},
      {{0, 0, 3}, {0, 0}},
  };
  for (const auto& c : cases) {
    Bytes storage;
    const auto out = detail::unescape(c.in, storage);
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.out);
  }
}

TEST(Unescape, ReturnsInputUntouchedWhenNothingIsEscaped) {
  const Bytes in{0x67, 0, 0, 1, 3, 0, 3, 0, 0};
  Bytes storage;
  const auto out = detail::unescape(in, storage);
  // When nothing is dropped, the result aliases the input and storage stays empty.
  EXPECT_EQ(out.data(), in.data());
  EXPECT_EQ(out.size(), in.size());
  EXPECT_TRUE(storage.empty());
}

TEST(Bits, FixedWidthAndExpGolomb) {
  BitWriter w;
  // The bits written are 101, then 1 for ue(0), then 0001000 for ue(7). se(-3) is written as code
  // 6 and se(4) as code 7, following the usual signed mapping.
  w.u(3, 5);
  w.ue(0);
  w.ue(7);
  w.se(-3);
  w.se(4);
  w.u(17, 0x1ABCD);
  const Bytes data = w.finish();
  detail::Bits bits(data);
  // A zero-width read returns 0.
  EXPECT_EQ(bits.u(0), 0u);
  EXPECT_EQ(bits.u(3), 5u);
  EXPECT_EQ(bits.ue(), 0u);
  EXPECT_EQ(bits.ue(), 7u);
  EXPECT_EQ(bits.se(), -3);
  EXPECT_EQ(bits.se(), 4);
  EXPECT_EQ(bits.u(17), 0x1ABCDu);
}

TEST(Bits, ExpGolombAllowsThirtyOneLeadingZerosOnly) {
  BitWriter ok;
  // 0xFFFFFFFE + 1 is 2^32 - 1, which takes 32 bits, so the code has 31 leading zeros.
  ok.ue(0xFFFFFFFEull);  // 31 zeros, the largest code
  const Bytes ok_bytes = ok.finish();
  EXPECT_EQ(detail::Bits(ok_bytes).ue(), 0xFFFFFFFEu);

  BitWriter bad;
  // 32 zeros then ones is one leading zero too many and must be refused as "bad exp-golomb" rather
  // than read.
  bad.u(32, 0);
  bad.u(8, 0xFF);
  const Bytes bad_bytes = bad.finish();
  detail::Bits bits(bad_bytes);
  EXPECT_THROW(
      {
        try {
          bits.ue();
        } catch (const SpsError& e) {
          EXPECT_STREQ(e.what(), "bad exp-golomb");
          throw;
        }
      },
      SpsError);
}

TEST(Bits, RunningOutIsTruncation) {
  const Bytes one{0xFF};
  detail::Bits bits(one);
  EXPECT_EQ(bits.u(5), 31u);
  try {
    // After 5 of the 8 bits only 3 remain, so asking for 4 fails as truncation.
    bits.u(4);
    FAIL();
  } catch (const SpsError& e) {
    EXPECT_STREQ(e.what(), "SPS truncated");
  }
  const Bytes zeros{0x00};
  detail::Bits z(zeros);
  // A byte of zeros never reaches the stop bit of an Exp-Golomb code.
  EXPECT_THROW(z.ue(), SpsError);
}

// The fields of seq_parameter_set_data that the parser reads, with defaults of a plain
// 4:2:0 progressive High-profile SPS.
struct Sps {
  std::uint64_t profile = 100;
  std::uint64_t sps_id = 0;
  std::uint64_t chroma = 1;
  std::uint64_t separate_planes = 0;
  // Lists with index 0 to 5 hold 16 entries and the rest hold 64, as the writing loop below shows.
  int scaling_lists = -1;  // -1: no matrix; otherwise the number of lists present (8 or 12)
  std::uint64_t log2_max_frame_num = 0;
  std::uint64_t poc_type = 0;
  std::uint64_t poc_cycle = 0;
  std::uint64_t width_mbs = 120;    // 1920
  std::uint64_t height_units = 68;  // 1088
  bool frame_mbs_only = true;
  std::int64_t poc_offset = 0;  // every offset_for_ref_frame of the POC cycle
  std::optional<std::array<std::uint64_t, 4>> crop = std::nullopt;  // left, right, top, bottom

  Bytes nal() const {
    BitWriter w;
    w.u(8, profile);
    // Constraint flags 0, then level 40.
    w.u(8, 0);
    w.u(8, 40);
    w.ue(sps_id);
    // Only these profiles carry the chroma and scaling fields, so profile 66 skips straight to
    // log2_max_frame_num.
    if (profile == 100 || profile == 244 || profile == 110 || profile == 122) {
      w.ue(chroma);
      if (chroma == 3) w.u(1, separate_planes);
      // Bit depths for luma and chroma (both 0), then a zero flag before the scaling-matrix flag.
      w.ue(0);
      w.ue(0);
      w.u(1, 0);
      w.u(1, scaling_lists >= 0);
      for (int i = 0; i < scaling_lists; ++i) {
        w.u(1, 1);
        if (i != 0 && i != 6) {
          // Two entries, then next scale 0: the rest of the list repeats the last value unread.
          w.se(3);
          w.se(-11);
          continue;
        }
        // Full lists whose deltas wrap around the modulo-256 arithmetic without hitting zero.
        std::int64_t last = 8;
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
          std::int64_t delta = i == 0 ? (j % 2 ? -130 : 7) : (j % 2 ? -1 : 2);
          // If a step would land on 0, delta becomes 1, so the list is read in full. For list 0: 8
          // + 7 = 15, then 15 - 130 wraps to 141, then 148.
          if (((last + delta) % 256 + 256) % 256 == 0) delta = 1;
          w.se(delta);
          last = ((last + delta) % 256 + 256) % 256;
        }
      }
    }
    w.ue(log2_max_frame_num);
    w.ue(poc_type);
    // For POC type 0 this writes the log2 max POC LSB value 2.
    if (poc_type == 0) w.ue(2);
    if (poc_type == 1) {
      w.u(1, 0);
      // Offset for non-reference pictures and top-to-bottom offset, then the cycle length and one
      // offset per cycle entry.
      w.se(-2);
      w.se(1);
      w.ue(poc_cycle);
      for (std::uint64_t i = 0; i < poc_cycle; ++i) w.se(poc_offset);
    }
    // Four reference frames and no gaps flag.
    w.ue(4);
    w.u(1, 0);
    w.ue(width_mbs - 1);
    w.ue(height_units - 1);
    w.u(1, frame_mbs_only);
    // A frame_mbs_only of 0 needs the mb_adaptive flag, and map units then cover two macroblock
    // rows.
    if (!frame_mbs_only) w.u(1, 1);
    // direct_8x8_inference set, then the cropping flag.
    w.u(1, 1);
    w.u(1, crop.has_value());
    if (crop) {
      for (auto v : *crop) w.ue(v);
    }
    w.u(1, 0);  // no VUI
    return make_nal(0x67, w.finish());
  }
};

struct SpsCase {
  const char* what;
  Sps sps;
  SpsDimensions dims;
};

TEST(SpsDimensions, ReadsCodedAndCroppedSizes) {
  // dims is {coded width, coded height, cropped width, cropped height}. In the first case 74*16 =
  // 1184 and 159*16 = 2544; 4:2:0 crops in units of 2, so 7*2 = 14 gives 1170 and 6*2 = 12 gives
  // 2532.
  const SpsCase cases[] = {
      {"4:2:0 progressive with crop (1170x2532)",
       {.width_mbs = 74, .height_units = 159, .crop = {{0, 7, 0, 6}}},
       {1184, 2544, 1170, 2532}},
      {"1920x1088 without crop", {}, {1920, 1088, 1920, 1088}},
      {"baseline profile has no chroma fields",
       {.profile = 66, .width_mbs = 80, .height_units = 45},
       {1280, 720, 1280, 720}},
      {"interlaced doubles map units and the vertical crop unit",
       {.height_units = 34, .frame_mbs_only = false, .crop = {{1, 1, 1, 2}}},
       {1920, 1088, 1916, 1076}},
      {"4:2:2 crop units 2 and 1",
       {.profile = 122, .chroma = 2, .crop = {{1, 0, 0, 4}}},
       {1920, 1088, 1918, 1084}},
      {"4:4:4 with twelve scaling lists, crop units 1 and 1",
       {.profile = 244, .chroma = 3, .scaling_lists = 12, .crop = {{0, 3, 0, 5}}},
       {1920, 1088, 1917, 1083}},
      {"4:2:0 with eight scaling lists", {.scaling_lists = 8}, {1920, 1088, 1920, 1088}},
      {"separate colour planes crop like monochrome",
       {.profile = 244,
        .chroma = 3,
        .separate_planes = 1,
        .frame_mbs_only = false,
        .crop = {{2, 2, 1, 1}}},
       {1920, 2176, 1916, 2172}},
      {"monochrome crop units 1 and 1",
       {.chroma = 0, .crop = {{0, 1, 0, 8}}},
       {1920, 1088, 1919, 1080}},
      {"POC type 1 with a cycle", {.poc_type = 1, .poc_cycle = 255}, {1920, 1088, 1920, 1088}},
      {"POC type 2", {.poc_type = 2}, {1920, 1088, 1920, 1088}},
      {"sps id 31", {.sps_id = 31}, {1920, 1088, 1920, 1088}},
      {"emulation prevention inside the fields",
       {.log2_max_frame_num = 1 << 30, .height_units = 1},
       {1920, 16, 1920, 16}},
  };
  // Interlaced: 34*16*2 = 1088, with crop units 2 and 4, giving 1920-4 = 1916 and 1088-12 = 1076.
  // Separate planes: 68*32 = 2176, minus 2*2 = 4, gives 2172.
  for (const auto& c : cases) {
    const Bytes nal = c.sps.nal();
    try {
      EXPECT_EQ(sps_dimensions(nal), c.dims) << c.what;
    } catch (const SpsError& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
  }
}

TEST(SpsDimensions, EscapedCaseReallyCarriesAnEscape) {
  // ue(2^30) writes 30 leading zeros, which produces the zero runs that must be escaped.
  const Bytes nal = Sps{.log2_max_frame_num = 1 << 30, .height_units = 1}.nal();
  const Bytes escape{0, 0, 3};
  EXPECT_NE(std::search(nal.begin(), nal.end(), escape.begin(), escape.end()), nal.end());
}

struct SpsErrorCase {
  const char* what;
  Bytes nal;
  const char* error;
};

TEST(SpsDimensions, RefusesMalformedSets) {
  const Bytes whole = Sps{}.nal();
  const SpsErrorCase cases[] = {
      {"sps id 32", Sps{.sps_id = 32}.nal(), "sps id"},
      {"chroma_format_idc 4", Sps{.chroma = 4}.nal(), "chroma_format_idc"},
      {"poc type 3", Sps{.poc_type = 3}.nal(), "poc type"},
      {"256 poc cycle entries", Sps{.poc_type = 1, .poc_cycle = 256}.nal(), "poc cycle"},
      {"crop leaves no width", Sps{.width_mbs = 1, .crop = {{4, 4, 0, 0}}}.nal(), "crop"},
      {"crop leaves no height", Sps{.height_units = 1, .crop = {{0, 0, 4, 4}}}.nal(), "crop"},
      {"header only", Bytes{0x67}, "SPS truncated"},
      {"empty", Bytes{}, "SPS truncated"},
      {"cut short", Bytes(whole.begin(), whole.begin() + 5), "SPS truncated"},
      {"32 leading zeros", Bytes{0x67, 100, 0, 40, 0, 0, 0, 0, 0xFF}, "bad exp-golomb"},
  };
  for (const auto& c : cases) {
    try {
      sps_dimensions(c.nal);
      ADD_FAILURE() << c.what << " parsed";
    } catch (const SpsError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
}

TEST(SpsDimensions, LooksAtTheFirstTwoHundredBytesOnly) {
  // A long POC cycle of large offsets pushes the size fields past the window.
  Sps sps{.poc_type = 1, .poc_cycle = 200, .poc_offset = 100000};
  // se(100000) maps to code 199999, which takes 35 bits. 200 such entries need about 875 bytes,
  // pushing the size fields past the first 200 bytes.
  Bytes nal = sps.nal();
  ASSERT_GT(nal.size(), 200u);
  try {
    sps_dimensions(nal);
    FAIL() << "read beyond the window";
  } catch (const SpsError& e) {
    EXPECT_STREQ(e.what(), "SPS truncated");
  }
}

TEST(SpsMatches, AllowsSixteenPixelsOfSlack) {
  struct Case {
    SpsDimensions dims;
    int w, h;
    bool match;
  };
  // Sizes 16 pixels off either way still match, while 17 or 32 off do not. A coded width 32 over
  // fails even when the cropped width is exact.
  const Case cases[] = {
      {{1184, 2544, 1170, 2532}, 1170, 2532, true},
      {{1920, 1088, 1920, 1088}, 1920, 1080, true},
      {{1280, 720, 1280, 720}, 1920, 1080, false},
      {{1936, 1088, 1920, 1080}, 1920, 1080, true},   // coded exactly 16 over
      {{1952, 1088, 1920, 1080}, 1920, 1080, false},  // coded 32 over, cropped right
      {{1920, 1104, 1920, 1097}, 1920, 1080, false},  // cropped 17 over
      {{1904, 1072, 1904, 1064}, 1920, 1080, true},   // 16 under both ways
      {{1888, 1072, 1888, 1064}, 1920, 1080, false},  // 32 under
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sps_matches(c.dims, c.w, c.h), c.match)
        << c.dims.cropped_width << "x" << c.dims.cropped_height << " vs " << c.w << "x" << c.h;
  }
}

// Real encoder output: the SPS that libx264 writes for sizes that need cropping, for 4:4:4
// and for interlaced coding.
TEST(SpsDimensions, ReadsLibx264Streams) {
  struct Case {
    int w, h;
    std::string options;
    SpsDimensions dims;
  };
  const Case cases[] = {
      {1170, 2532, "", {1184, 2544, 1170, 2532}},
      {320, 640, "", {320, 640, 320, 640}},
      {1920, 1080, "", {1920, 1088, 1920, 1080}},
      {642, 362, "-pix_fmt yuv444p -profile:v high444", {656, 368, 642, 362}},
      {642, 362, "-pix_fmt yuv422p -profile:v high422", {656, 368, 642, 362}},
      {720, 572, "-flags +ildct+ilme -x264-params interlaced=1", {720, 576, 720, 572}},
  };
  for (const auto& c : cases) {
    // Encodes one frame at w x h with the given options and expects exactly one SPS in the output.
    // Each span runs from the header byte to the end of its NAL.
    const Bytes stream = testing_support::x264_stream(c.w, c.h, 1, c.options);
    int sps_seen = 0;
    for (const Nal& nal : iter_nals(stream)) {
      if (nal.type != NAL_SPS) continue;
      ++sps_seen;
      const auto span = std::span(stream).subspan(nal.start, nal.end - nal.start);
      EXPECT_EQ(sps_dimensions(span), c.dims) << c.w << "x" << c.h << " " << c.options;
      EXPECT_TRUE(sps_matches(sps_dimensions(span), c.w, c.h));
    }
    EXPECT_EQ(sps_seen, 1);
  }
}

}  // namespace
}  // namespace orvella::protocol
