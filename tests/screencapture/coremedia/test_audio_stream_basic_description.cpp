/*
 * Tests the audio stream description codec. The default 48 kHz, 2-channel, 16-bit description
 * serialises to 56 bytes, while parsing reads only the first 40 bytes and ignores what follows.
 */
#include <gtest/gtest.h>

#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "tests/screencapture/builders.h"

namespace screencapture::coremedia {
namespace {

using sctest::Buf;

TEST(AudioStreamBasicDescription, DefaultSerialisesToTheAnnouncedFiftySixBytes) {
  auto bytes = DefaultAudioStreamBasicDescription().SerializeAudioStreamBasicDescription();
  // The layout is the sample rate as a little-endian double (48000.0), the 4-byte format code, and
  // seven 32-bit fields from the flags (12) to Reserved (0). The double 48000.0 is then repeated
  // twice.
  const Buf expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xE7, 0x40, 0x6D, 0x63, 0x70, 0x6C,
                        0x0C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                        0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xE7, 0x40,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xE7, 0x40};
  EXPECT_EQ(Buf(bytes.begin(), bytes.end()), expected);
}

TEST(AudioStreamBasicDescription, SerialisationAlwaysWritesLpcm) {
  auto asbd = DefaultAudioStreamBasicDescription();
  asbd.FormatID = 0x12345678;
  auto bytes = asbd.SerializeAudioStreamBasicDescription();
  // Bytes 8 to 11 hold the format code. The serialiser writes the LPCM code whatever FormatID
  // holds.
  EXPECT_EQ(Buf(bytes.begin() + 8, bytes.begin() + 12), sctest::u32le(common::LpcmMagic));
}

TEST(NewAudioStreamBasicDescriptionFromBytes, ReadsFortyBytes) {
  // The two trailing bytes are ignored because only the first 40 bytes are read.
  auto r = NewAudioStreamBasicDescriptionFromBytes(sctest::cat({sctest::asbd48k(), {9, 9}}));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.value, DefaultAudioStreamBasicDescription());
  EXPECT_EQ(r.value.String(),
            "{SampleRate:48000.000000,FormatFlags:12,BytesPerPacket:4,FramesPerPacket:1,"
            "BytesPerFrame:4,ChannelsPerFrame:2,BitsPerChannel:16,Reserved:0}");
}

TEST(NewAudioStreamBasicDescriptionFromBytes, ShortInputIsAnEndOfDataError) {
  EXPECT_EQ(NewAudioStreamBasicDescriptionFromBytes(Buf{}).err, "EOF");
  // An empty input and a partial 39-byte input give different end-of-data errors.
  EXPECT_EQ(NewAudioStreamBasicDescriptionFromBytes(Buf(39, 0)).err, "unexpected EOF");
}

}  // namespace
}  // namespace screencapture::coremedia
