/*
 * Tests parsing of the sbuf sample buffer record, whose payload is a run of sub-records in any
 * order. These can carry presentation time, timing entries, sample data, attachments, a sample
 * array, a sample count, sample sizes and a format description. The Video and Audio entry points
 * set the media type, and the sample data stays a view that shares ownership of the message. A
 * damaged sample array is kept up to the fault, while bad framing or sizes in other records fail
 * with specific messages. String formats video and audio differently.
 */
#include <gtest/gtest.h>

#include "screencapture/common/parserutil.h"
#include "screencapture/coremedia/cmsamplebuf.h"
#include "tests/screencapture/builders.h"

namespace screencapture::coremedia {
namespace {

using common::ByteView;
using sctest::Buf;
using sctest::record;
using sctest::u32le;

// Concatenates the given records and wraps them in a single sbuf record.
Buf sbuf(std::initializer_list<Buf> records) {
  return record(common::SbufMagic, sctest::cat(records));
}

TEST(NewCMSampleBufferFromBytes, EveryRecordInAnyOrder) {
  Buf sample = sctest::avccSample(100);
  auto message = std::make_shared<const Buf>(sbuf(
      {record(common::OptsMagic, sctest::cmtime(77, 1000000000)),
       record(common::StiaMagic, sctest::cat({sctest::timingEntry(10), sctest::timingEntry(20)})),
       record(common::SdatMagic, sample), sctest::attachments(),
       record(common::SaryMagic, sctest::dict({sctest::entry(std::uint16_t(4), sctest::bulv(1))})),
       record(common::NsmpMagic, u32le(1)),
       record(common::SsizMagic, u32le(std::uint32_t(sample.size()))),
       sctest::videoFdsc(1170, 2532, sctest::typicalSps(), sctest::typicalPps())}));

  auto r = NewCMSampleBufferFromBytesVideo(ByteView(message));
  ASSERT_TRUE(r.ok()) << r.err;
  const CMSampleBuffer& s = r.value;
  EXPECT_EQ(s.MediaType, common::VideMagic);
  EXPECT_EQ(s.OutputPresentationTimestamp, (CMTime{77, 1000000000, 1, 0}));
  ASSERT_EQ(s.SampleTimingInfoArray.size(), 2u);
  EXPECT_EQ(s.SampleTimingInfoArray[1].PresentationTimeStamp.CMTimeValue, 20u);
  EXPECT_EQ(s.SampleTimingInfoArray[1].Duration, (CMTime{1, 60, 1, 0}));
  EXPECT_TRUE(s.HasSampleData());
  EXPECT_EQ(s.SampleData.ToVector(), sample);
  EXPECT_EQ(s.NumSamples, 1u);
  EXPECT_EQ(s.SampleSizes, std::vector<std::uint32_t>{std::uint32_t(sample.size())});
  EXPECT_EQ(s.Attachments.Entries.size(), 3u);
  EXPECT_EQ(s.Sary.Entries.size(), 1u);
  EXPECT_TRUE(s.HasFormatDescription);
  EXPECT_EQ(s.FormatDescription.SPS.ToVector(), sctest::typicalSps());

  // Sample data is a view into the message, not a copy.
  EXPECT_GE(s.SampleData.data(), message->data());
  EXPECT_LE(s.SampleData.data() + s.SampleData.size(), message->data() + message->size());
}

TEST(NewCMSampleBufferFromBytes, SampleOutlivesTheCallersReference) {
  auto message = std::make_shared<const Buf>(sctest::feedSbuf(sctest::avccSample(10)));
  auto r = NewCMSampleBufferFromBytesVideo(ByteView(message));
  ASSERT_TRUE(r.ok()) << r.err;
  message.reset();  // the sample keeps the message alive
  EXPECT_EQ(r.value.SampleData.ToVector(), sctest::avccSample(10));
}

TEST(NewCMSampleBufferFromBytes, AudioSample) {
  auto r = NewCMSampleBufferFromBytesAudio(sctest::audioSbuf());
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.MediaType, common::SounMagic);
  // 256 samples of 4 bytes each make the 1024 bytes of sample data.
  EXPECT_EQ(r.value.NumSamples, 256u);
  EXPECT_EQ(r.value.SampleData.size(), 1024u);
  EXPECT_EQ(r.value.FormatDescription.MediaType, common::SounMagic);
  EXPECT_EQ(
      r.value.String(),
      "{OutputPresentationTS:CMTime{48000/48000, flags:KCMTimeFlagsHasBeenRounded, epoch:0}, "
      "NumSamples:256, SampleSize:4, fdsc:fdsc:{MediaType:Sound, AudioStreamBasicDescription: "
      "{SampleRate:48000.000000,FormatFlags:12,BytesPerPacket:4,FramesPerPacket:1,"
      "BytesPerFrame:4,ChannelsPerFrame:2,BitsPerChannel:16,Reserved:0}}}");
}

TEST(NewCMSampleBufferFromBytes, EmptySampleDataStillCounts) {
  auto r = NewCMSampleBufferFromBytesVideo(sbuf({record(common::SdatMagic, {})}));
  ASSERT_TRUE(r.ok()) << r.err;
  // A zero-length sdat record still counts, so HasSampleData reflects whether the record appeared,
  // not its size.
  EXPECT_TRUE(r.value.HasSampleData());
  EXPECT_FALSE(NewCMSampleBufferFromBytesVideo(sbuf({})).value.HasSampleData());
}

TEST(NewCMSampleBufferFromBytes, SampleSizes) {
  auto r = NewCMSampleBufferFromBytesAudio(sbuf({record(common::SsizMagic, u32le(0x1234))}));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.SampleSizes, std::vector<std::uint32_t>{4660});
  // Sizes lie 8 bytes apart.
  r = NewCMSampleBufferFromBytesAudio(sbuf(
      {record(common::SsizMagic, sctest::cat({sctest::u64le(4), sctest::u64le(8), u32le(12)}))}));
  ASSERT_TRUE(r.ok()) << r.err;
  // The 20-byte payload yields three sizes, read at offsets 0, 8 and 16.
  EXPECT_EQ(r.value.SampleSizes, (std::vector<std::uint32_t>{4, 8, 12}));
}

TEST(NewCMSampleBufferFromBytes, DamagedSampleArrayDoesNotFail) {
  // A keyv entry whose value is a record with an unknown zzzz code, placed after one valid entry.
  Buf badEntry = record(common::KeyvMagic,
                        sctest::cat({sctest::idxKey(1), record(common::FourCC("zzzz"), {})}));
  auto r = NewCMSampleBufferFromBytesVideo(
      sbuf({record(common::SaryMagic,
                   sctest::dict({sctest::entry(std::uint16_t(4), sctest::bulv(1)), badEntry})),
            record(common::NsmpMagic, u32le(3))}));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.Sary.Entries.size(), 1u);  // the entries before the fault
  EXPECT_EQ(r.value.NumSamples, 3u);           // and parsing went on
}

TEST(NewCMSampleBufferFromBytes, Errors) {
  Buf abcd = record(common::FourCC("dcba"), {0x01});
  Buf opts = record(common::OptsMagic, sctest::cmtime(1, 1));
  Buf shortOpts(opts.begin(), opts.end() - 1);
  Buf satt = sctest::attachments();
  Buf badSatt = sctest::dict({sctest::entry(std::uint16_t(1), record(common::FourCC("zzzz"), {}))},
                             common::SattMagic);
  Buf fdscTooLong = sctest::soundFdsc();
  fdscTooLong[0] = 200;
  Buf saryUnderHeader = {4, 0, 0, 0, 'y', 'r', 'a', 's'};
  struct Case {
    const char* name;
    Buf input;
    std::string err;
  };
  // Worked sizes for these cases. Timing entries are 72 bytes, so 100 bytes leave 28. Sizes are 4
  // bytes, so 6 bytes leave 2. nsmp must be 12 bytes, so a u64 payload makes 16. opts is an 8-byte
  // header plus a 24-byte CMTime, 32 in all. The sound fdsc is 68 bytes (8 header, 12 media type,
  // 48 description), so a declared 200 overruns it. An oversized sdat is reported through the
  // generic header check.
  const Case cases[] = {
      {"unknown record", sbuf({record(common::NsmpMagic, u32le(1)), abcd}),
       "unknown magic type:abcd (0x61626364), cannot parse value "
       "00000000  09 00 00 00 61 62 63 64  01                       |....abcd.|\n"},
      {"nsmp of 16 bytes", sbuf({record(common::NsmpMagic, sctest::u64le(1))}),
       "invalid length for nsmp 16, should be 12"},
      {"stia not a multiple of 72", sbuf({record(common::StiaMagic, Buf(100, 0))}),
       "error parsing stia, too many bytes: 28"},
      {"ssiz not a multiple of 4", sbuf({record(common::SsizMagic, {1, 2, 3, 4, 5, 6})}),
       "error parsing samplesizearray, too many bytes: 2"},
      {"opts cut short", sbuf({shortOpts}), "opts record too short: 31 bytes left, need 32"},
      {"record header cut short", sbuf({{1, 2, 3}}),
       "sample buffer record too short: 3 bytes left, a header needs 8"},
      {"fdsc longer than the input", sbuf({fdscTooLong}),
       "invalid length for fdsc record: 200, 68 bytes left"},
      {"sary under its header", sbuf({saryUnderHeader}),
       "invalid length for sary record: 4, 8 bytes left"},
      {"satt damaged", sbuf({badSatt}),
       "unknown dictionary magic type:zzzz (0x7a7a7a7a), cannot parse value "
       "00000000  08 00 00 00 7a 7a 7a 7a                           |....zzzz|\n"},
      {"sdat longer than the input", sbuf({{100, 0, 0, 0, 't', 'a', 'd', 's'}}),
       "invalid length in header: 100 but only received: 8 bytes"},
      {"not a sample buffer", satt,
       "unknown magic type:ttas (0x73617474), cannot parse value " + common::HexDump(satt)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewCMSampleBufferFromBytesVideo(Buf(c.input)).err, c.err) << c.name;
  }
}

TEST(CMSampleBufferString, Video) {
  auto r = NewCMSampleBufferFromBytesVideo(
      sbuf({record(common::OptsMagic, sctest::cmtime(5, 600)),
            record(common::SdatMagic, sctest::cat({{0, 0, 0, 1}, {0x65}})),
            record(common::StiaMagic, sctest::timingEntry(9))}));
  ASSERT_TRUE(r.ok()) << r.err;
  // The sample data is one length-prefixed NAL unit: a big-endian length of 1, then header byte
  // 0x65. The low five bits of 0x65 give H.264 type 5, printed as IDR. With no fdsc record, the
  // format prints as none, and the unset decode time stays 0/0 with Valid flags.
  EXPECT_EQ(r.value.String(),
            "{OutputPresentationTS:CMTime{5/600, flags:KCMTimeFlagsHasBeenRounded, epoch:0}, "
            "NumSamples:0, Nalus:[{len:1 type:IDR},], fdsc:none, attach:IndexKeyDict:[], "
            "sary:IndexKeyDict:[], SampleTimingInfoArray:{Duration:CMTime{1/60, "
            "flags:KCMTimeFlagsHasBeenRounded, epoch:0}, PresentationTS:CMTime{9/1000000000, "
            "flags:KCMTimeFlagsHasBeenRounded, epoch:0}, DecodeTS:CMTime{0/0, "
            "flags:KCMTimeFlagsValid, epoch:0}}}");
}

TEST(CMSampleBufferString, EmptyListsPrintNone) {
  CMSampleBuffer video;
  video.MediaType = common::VideMagic;
  // An empty timing list (video) or size list (audio) prints as none; which list appears depends
  // on the media type.
  EXPECT_NE(video.String().find("SampleTimingInfoArray:none}"), std::string::npos);
  CMSampleBuffer audio;
  audio.MediaType = common::SounMagic;
  EXPECT_NE(audio.String().find("SampleSize:none,"), std::string::npos);
}

}  // namespace
}  // namespace screencapture::coremedia
