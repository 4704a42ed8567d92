// Conversion of the device's linear PCM into s16le stereo: which formats play, and the bytes
// each one turns into.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "screencapture/common/magic.h"
#include "tools/usbcap/pcm.h"

namespace usbcap {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Asbd = screencapture::coremedia::AudioStreamBasicDescription;

// Flags for packed signed integers, shared by most integer cases. The cases with 24 bits in four
// bytes use AudioFlagIsSignedInteger alone, so that the padding byte is allowed.
constexpr std::uint32_t Signed = AudioFlagIsSignedInteger | AudioFlagIsPacked;

// Builds a 48000 Hz linear PCM description with one frame per packet, so BytesPerPacket equals
// BytesPerFrame. For example, lpcm(Signed, 4, 2, 16) is two 16-bit channels in four bytes; each
// channel's width is BytesPerFrame divided by ChannelsPerFrame.
Asbd lpcm(std::uint32_t flags, std::uint32_t bytesPerFrame, std::uint32_t channels,
          std::uint32_t bits) {
  Asbd f;
  f.SampleRate = 48000;
  f.FormatID = screencapture::common::LpcmMagic;
  f.FormatFlags = flags;
  f.BytesPerPacket = bytesPerFrame;
  f.FramesPerPacket = 1;
  f.BytesPerFrame = bytesPerFrame;
  f.ChannelsPerFrame = channels;
  f.BitsPerChannel = bits;
  return f;
}

// Little-endian s16 samples, as they come out.
Bytes s16(std::initializer_list<int> samples) {
  Bytes out;
  for (int v : samples) {
    // Low byte first, so -32768 becomes 0x00, 0x80 and -1 becomes 0xFF, 0xFF. This matches the
    // s16le that ConvertToS16Stereo appends.
    out.push_back(std::uint8_t(v & 0xFF));
    out.push_back(std::uint8_t((v >> 8) & 0xFF));
  }
  return out;
}

// Copies each float's four bytes in the order memory holds them.
Bytes f32le(std::initializer_list<float> samples) {
  Bytes out;
  for (float v : samples) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

Bytes f64be(std::initializer_list<double> samples) {
  Bytes out;
  for (double v : samples) {
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    // Writes each double's eight bytes in reverse memory order. F64BigEndianMono reads them back
    // with AudioFlagIsBigEndian set.
    out.insert(out.end(), std::rbegin(b), std::rend(b));
  }
  return out;
}

// One accepted format: the device's bytes in and the exact s16le stereo bytes expected out. The
// name also becomes the test's name through the instantiation's lambda.
struct ConvertCase {
  const char* name;
  Asbd format;
  Bytes in;
  Bytes out;
};
// Prints only the name, so that a failure message does not dump the byte vectors.
void PrintTo(const ConvertCase& c, std::ostream* os) {
  *os << c.name;
}

class PcmConvert : public ::testing::TestWithParam<ConvertCase> {};

// The format must be accepted first; the conversion is only meaningful with a layout that
// PcmLayoutFor produced.
TEST_P(PcmConvert, TurnsWholeFramesIntoS16Stereo) {
  const ConvertCase& c = GetParam();
  auto layout = PcmLayoutFor(c.format);
  ASSERT_TRUE(layout) << layout.err;
  // The sentinel byte proves that ConvertToS16Stereo appends to out. A conversion that cleared or
  // overwrote the buffer would lose or change it.
  Bytes out{0xEE};  // appended to, never overwritten
  ConvertToS16Stereo(layout.value, c.in, out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.out);
}

// Worked values: packed S24 bytes 0x56 0x34 0x12 form 0x123456, and the top sixteen bits give
// 0x1234. F32 0.5 times 32767 is 16383.5, which becomes 16384, while -1.0 gives -32767, not
// -32768. U8 0xFF is 127 above the 0x80 midpoint and becomes 127 << 8. Mono samples are written
// twice, once per channel.
INSTANTIATE_TEST_SUITE_P(
    Formats, PcmConvert,
    ::testing::Values(
        // The device's usual format passes through bit for bit, extremes included.
        ConvertCase{"S16StereoUnchanged", lpcm(Signed, 4, 2, 16),
                    s16({0, -1, 32767, -32768, 1234, -4321}),
                    s16({0, -1, 32767, -32768, 1234, -4321})},
        ConvertCase{"S16BigEndian",
                    lpcm(Signed | AudioFlagIsBigEndian, 4, 2, 16),
                    {0x12, 0x34, 0x80, 0x00},
                    s16({0x1234, -32768})},
        ConvertCase{"S16MonoGoesToBothChannels", lpcm(Signed, 2, 1, 16), s16({100, -200}),
                    s16({100, 100, -200, -200})},
        ConvertCase{"U8Mono",
                    lpcm(AudioFlagIsPacked, 1, 1, 8),
                    {0x80, 0xFF, 0x00},
                    s16({0, 0, 127 << 8, 127 << 8, -32768, -32768})},
        ConvertCase{"S24PackedKeepsTheTopSixteenBits",
                    lpcm(Signed, 6, 2, 24),
                    {0x56, 0x34, 0x12, 0x00, 0x00, 0x80},
                    s16({0x1234, -32768})},
        ConvertCase{"S32",
                    lpcm(Signed, 8, 2, 32),
                    {0xFF, 0xFF, 0x34, 0x12, 0x00, 0x00, 0xFF, 0xFF},
                    s16({0x1234, -1})},
        // 24 bits in the low three bytes of four: the top byte is padding, whatever it holds.
        ConvertCase{"S24AlignedLowInFourBytes",
                    lpcm(AudioFlagIsSignedInteger, 8, 2, 24),
                    {0x00, 0x34, 0x12, 0xAB, 0x00, 0x00, 0x80, 0x00},
                    s16({0x1234, -32768})},
        ConvertCase{"S24AlignedHighInFourBytes",
                    lpcm(AudioFlagIsSignedInteger | AudioFlagIsAlignedHigh, 8, 2, 24),
                    {0xCD, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80},
                    s16({0x1234, -32768})},
        // Full scale is 32767 both ways; out of range clips; NaN is silence.
        ConvertCase{"F32ClipsAndSilencesNaN", lpcm(AudioFlagIsFloat | AudioFlagIsPacked, 8, 2, 32),
                    f32le({0.5f, -1.0f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0}),
                    s16({16384, -32767, 32767, -32767, 0, 0})},
        ConvertCase{"F64BigEndianMono",
                    lpcm(AudioFlagIsFloat | AudioFlagIsBigEndian | AudioFlagIsPacked, 8, 1, 64),
                    f64be({0.25, -0.25}), s16({8192, 8192, -8192, -8192})},
        // Each channel's samples in a block of their own: left 1, 2; right -1, -2.
        ConvertCase{"S16NonInterleaved", lpcm(Signed | AudioFlagIsNonInterleaved, 2, 2, 16),
                    s16({1, 2, -1, -2}), s16({1, -1, 2, -2})},
        ConvertCase{"NoFrames", lpcm(Signed, 4, 2, 16), {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One description that PcmLayoutFor must reject; error is the exact text expected in layout.err.
struct RefusedCase {
  const char* name;
  Asbd format;
  std::string error;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the description by value, lets a captureless lambda change a field that lpcm does not set,
// and returns the changed copy. The lambda converts to the plain function pointer.
Asbd with(Asbd f, void (*change)(Asbd&)) {
  change(f);
  return f;
}

class PcmRefused : public ::testing::TestWithParam<RefusedCase> {};

// The layout must test false and carry the exact message. Each case breaks one rule:
// FrameNotSplitByChannels has 3 bytes that do not divide into 2 channels, and MoreBitsThanBytes
// fits 24 bits into 4 / 2 = 2 bytes per channel.
TEST_P(PcmRefused, SaysWhyTheFormatCannotBePlayed) {
  auto layout = PcmLayoutFor(GetParam().format);
  EXPECT_FALSE(layout);
  EXPECT_EQ(layout.err, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PcmRefused,
    ::testing::Values(
        RefusedCase{"Aac", with(lpcm(0, 0, 2, 0), [](Asbd& f) { f.FormatID = 0x61616320; }),
                    "format 'aac ' is not linear PCM"},
        RefusedCase{"UnprintableFormatId", with(lpcm(0, 0, 2, 0), [](Asbd& f) { f.FormatID = 1; }),
                    "format 0x00000001 is not linear PCM"},
        RefusedCase{"OtherRate",
                    with(lpcm(Signed, 4, 2, 16), [](Asbd& f) { f.SampleRate = 44100; }),
                    "sample rate 44100 Hz, only 48000 Hz is played"},
        RefusedCase{"SixChannels", lpcm(Signed, 12, 6, 16),
                    "6 channels, only mono or stereo is played"},
        RefusedCase{"NoChannels", lpcm(Signed, 4, 0, 16),
                    "0 channels, only mono or stereo is played"},
        RefusedCase{"PacketsOfManyFrames",
                    with(lpcm(Signed, 4, 2, 16), [](Asbd& f) { f.FramesPerPacket = 1024; }),
                    "1024 frames of 4 bytes in packets of 4 bytes: not plain linear PCM"},
        RefusedCase{"FrameNotSplitByChannels", lpcm(Signed, 3, 2, 8),
                    "3 bytes per frame do not hold 2 channels"},
        RefusedCase{"EmptyFrame", lpcm(Signed, 0, 2, 16),
                    "0 bytes per frame do not hold 2 channels"},
        RefusedCase{"HalfFloat", lpcm(AudioFlagIsFloat, 4, 2, 16),
                    "16-bit floating point in 2 bytes is not played"},
        RefusedCase{"FloatOfTheWrongWidth", lpcm(AudioFlagIsFloat, 16, 2, 32),
                    "32-bit floating point in 8 bytes is not played"},
        RefusedCase{"FortyBitIntegers", lpcm(Signed, 10, 2, 40),
                    "40-bit integer samples in 5 bytes are not played"},
        RefusedCase{"MoreBitsThanBytes", lpcm(Signed, 4, 2, 24),
                    "24-bit integer samples in 2 bytes are not played"},
        RefusedCase{"NoBits", lpcm(Signed, 4, 2, 0),
                    "0-bit integer samples in 2 bytes are not played"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbcap
