/*
 * Tests parsing of the fdsc format description record. Its payload is a media type record,
 * followed for video by dimension, codec and extension-dictionary records, and for sound by an
 * audio stream description. For video, the SPS and PPS are taken from the avcC data under
 * extension key 49, sub-key 105, as views into the message. When they can't be found, the parser
 * logs one error line and still succeeds. Any parse failure returns a zeroed descriptor, and
 * String plus the readable-name helpers format the result.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "screencapture/coremedia/cmformatdescription.h"
#include "tests/screencapture/builders.h"

namespace screencapture::coremedia {
namespace {

using common::ByteView;
using sctest::Buf;
using sctest::entry;

// Captures what the parser logs through the default logger.
class LogCapture {
 public:
  // Installs a logger that writes the level and message into _out, and restores the previous
  // default logger when destroyed.
  LogCapture() : _previous(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(_out);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(_previous); }
  std::string text() const { return _out.str(); }

 private:
  std::shared_ptr<spdlog::logger> _previous;
  std::ostringstream _out;
};

// Builds a video-layout fdsc with the given media type, a 1x2 dimension, the AVC-1 codec, and the
// caller's extension bytes appended unchanged.
Buf fdscWithExtensions(const Buf& extensions, std::uint32_t mediaType = common::VideMagic) {
  return sctest::record(
      common::FdscMagic,
      sctest::cat(
          {sctest::record(common::MdiaMagic, sctest::u32le(mediaType)),
           sctest::record(common::VdimMagic, sctest::cat({sctest::u32le(1), sctest::u32le(2)})),
           sctest::record(common::CodcMagic, sctest::u32le(common::Avc1Magic)), extensions}));
}

TEST(NewFormatDescriptorFromBytes, VideoWithParameterSets) {
  Buf sps(25), pps(4);
  for (std::size_t i = 0; i < sps.size(); ++i) sps[i] = std::uint8_t(0x40 + i);
  for (std::size_t i = 0; i < pps.size(); ++i) pps[i] = std::uint8_t(0x90 + i);
  Buf avcC = sctest::avcC(sps, pps);
  // The message is held in a shared buffer so the test can check that the parameter set views
  // point inside it.
  auto message = std::make_shared<const Buf>(sctest::videoFdsc(1170, 2532, sps, pps));

  auto r = NewFormatDescriptorFromBytes(ByteView(message));
  ASSERT_TRUE(r.ok()) << r.err;
  const auto& f = r.value;
  EXPECT_EQ(f.MediaType, common::VideMagic);
  EXPECT_EQ(f.VideoDimensionWidth, 1170u);
  EXPECT_EQ(f.VideoDimensionHeight, 2532u);
  EXPECT_EQ(f.Codec, common::Avc1Magic);
  EXPECT_EQ(f.Extensions.Entries.size(), 6u);
  // SPS is bytes 8 to 32 of the avcC record and PPS bytes 36 to 39.
  EXPECT_EQ(f.SPS.ToVector(), Buf(avcC.begin() + 8, avcC.begin() + 33));
  EXPECT_EQ(f.PPS.ToVector(), Buf(avcC.begin() + 36, avcC.begin() + 40));
  // Views into the message, not copies.
  EXPECT_GE(f.SPS.data(), message->data());
  EXPECT_LE(f.PPS.data() + f.PPS.size(), message->data() + message->size());
}

TEST(NewFormatDescriptorFromBytes, VideoString) {
  auto r = NewFormatDescriptorFromBytes(fdscWithExtensions(sctest::dict(
      {entry(std::uint16_t(49),
             sctest::dict(
                 {entry(std::uint16_t(105), sctest::datv(sctest::avcC({0x67, 0x01}, {0x68})))}))},
      common::ExtnMagic)));
  ASSERT_TRUE(r.ok()) << r.err;
  // The 105 entry prints as hex of the whole avcC record, where the SPS 6701 and PPS 68 each
  // follow their length fields.
  EXPECT_EQ(r.value.String(),
            "fdsc:{MediaType:Video, VideoDimension:(1x2), Codec:AVC-1, PPS:68, SPS:6701, "
            "Extensions:IndexKeyDict:[{49 : IndexKeyDict:[{105 : 0x01640028ffe100026701010001"
            "68},]},]}");
}

TEST(NewFormatDescriptorFromBytes, MissingParameterSetsAreLoggedNotFailed) {
  Buf noKey49 = sctest::dict({entry(std::uint16_t(1), sctest::strv("H.264"))}, common::ExtnMagic);
  Buf key49NotADict =
      sctest::dict({entry(std::uint16_t(49), sctest::strv("x"))}, common::ExtnMagic);
  Buf no105 = sctest::dict(
      {entry(std::uint16_t(49), sctest::dict({entry(std::uint16_t(104), sctest::datv({1}))}))},
      common::ExtnMagic);
  // Dropping the last byte cuts off the final PPS byte, so the PPS no longer fits.
  Buf avcCTooShort = sctest::avcC(Buf(25, 1), Buf(4, 2));
  avcCTooShort.pop_back();
  Buf shortAvcC =
      sctest::dict({entry(std::uint16_t(49),
                          sctest::dict({entry(std::uint16_t(105), sctest::datv(avcCTooShort))}))},
                   common::ExtnMagic);
  // Bytes 6 and 7 declare an SPS length of 0xFFFF, far past the nine bytes given.
  Buf spsRunsOff = sctest::dict(
      {entry(std::uint16_t(49),
             sctest::dict(
                 {entry(std::uint16_t(105), sctest::datv({1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 9}))}))},
      common::ExtnMagic);
  // None of these five layouts yields usable parameter sets, yet each one must parse and log
  // exactly the same single error line.
  for (const Buf& extensions : {noKey49, key49NotADict, no105, shortAvcC, spsRunsOff}) {
    // A fresh capture for each case keeps each log separate.
    LogCapture log;
    auto r = NewFormatDescriptorFromBytes(fdscWithExtensions(extensions));
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(r.value.SPS.empty());
    EXPECT_TRUE(r.value.PPS.empty());
    EXPECT_EQ(log.text(), "error FDSC did not contain PPS/SPS\n");
  }
}

TEST(NewFormatDescriptorFromBytes, AnyOtherMediaTypeIsVideo) {
  // A media type code that isn't sound is parsed with the video layout and stored as video.
  auto r =
      NewFormatDescriptorFromBytes(sctest::videoFdsc(8, 8, {0x67}, {0x68}, common::FourCC("abcd")));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.MediaType, common::VideMagic);
}

TEST(NewFormatDescriptorFromBytes, Sound) {
  auto r = NewFormatDescriptorFromBytes(sctest::soundFdsc());
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value.MediaType, common::SounMagic);
  EXPECT_EQ(r.value.AudioStreamBasicDescription, DefaultAudioStreamBasicDescription());
  // A sound descriptor has no dimensions or extensions, and its String shows only the media type
  // and the stream description.
  EXPECT_EQ(r.value.VideoDimensionWidth, 0u);
  EXPECT_TRUE(r.value.Extensions.Entries.empty());
  EXPECT_EQ(r.value.String(),
            "fdsc:{MediaType:Sound, AudioStreamBasicDescription: {SampleRate:48000.000000,"
            "FormatFlags:12,BytesPerPacket:4,FramesPerPacket:1,BytesPerFrame:4,ChannelsPerFrame:2,"
            "BitsPerChannel:16,Reserved:0}}");
}

TEST(NewFormatDescriptorFromBytes, ErrorsReturnAZeroDescriptor) {
  using sctest::record;
  using sctest::u32le;
  Buf mdia = record(common::MdiaMagic, u32le(common::VideMagic));
  Buf vdim = record(common::VdimMagic, sctest::cat({u32le(1), u32le(2)}));
  Buf codc = record(common::CodcMagic, u32le(common::Avc1Magic));
  Buf extn = sctest::dict({}, common::ExtnMagic);
  struct Case {
    const char* name;
    Buf payload;
    std::string err;
  };
  // Record lengths include the 8-byte header. Media type and codec records must be 12 bytes, so an
  // extra u32 makes 16. A dimension record needs 16, so a single u32 makes 12. A missing record
  // surfaces as the framing helper's empty-input error.
  const Case cases[] = {
      {"media type record too long",
       sctest::cat({record(common::MdiaMagic, sctest::cat({u32le(common::VideMagic), u32le(0)})),
                    vdim, codc, extn}),
       "invalid length for media type: 16"},
      {"video dimension record too short",
       sctest::cat({mdia, record(common::VdimMagic, u32le(1)), codc, extn}),
       "invalid length for video dimension: 12"},
      {"codec record too long",
       sctest::cat(
           {mdia, vdim, record(common::CodcMagic, sctest::cat({u32le(1), u32le(2)})), extn}),
       "invalid length for codec: 16"},
      {"no extensions", sctest::cat({mdia, vdim, codc}),
       "record too short: 0 bytes, a record header needs 8"},
      {"sound without asbd", record(common::MdiaMagic, u32le(common::SounMagic)),
       "record too short: 0 bytes, a record header needs 8"},
      {"short asbd",
       sctest::cat({record(common::MdiaMagic, u32le(common::SounMagic)),
                    record(common::AsbdMagic, Buf(39, 0))}),
       "unexpected EOF"},
      {"empty", {}, "record too short: 0 bytes, a record header needs 8"},
  };
  for (const auto& c : cases) {
    auto r = NewFormatDescriptorFromBytes(record(common::FdscMagic, c.payload));
    EXPECT_EQ(r.err, c.err) << c.name;
    // On any error the descriptor keeps its zero defaults; no partly parsed fields are returned.
    EXPECT_EQ(r.value.MediaType, 0u) << c.name;
    EXPECT_EQ(r.value.VideoDimensionWidth, 0u) << c.name;
  }
}

TEST(ReadableNames, CodecAndMediaType) {
  EXPECT_EQ(readableCodec(common::Avc1Magic), "AVC-1");
  // An unknown code prints as Unknown followed by its integer value in hex.
  EXPECT_EQ(readableCodec(common::FourCC("hvc1")), "Unknown(68766331)");
  EXPECT_EQ(readableMediaType(common::SounMagic), "Sound");
  EXPECT_EQ(readableMediaType(0), "Unknown(0)");
}

}  // namespace
}  // namespace screencapture::coremedia
