/*
 * Turns one block of the device's linear PCM into interleaved little-endian 16-bit stereo.
 * PcmLayoutFor checks an AudioStreamBasicDescription once and reduces it to a PcmLayout.
 * ConvertToS16Stereo then uses that layout for every block of data. It finds each channel's sample
 * by the layout's arrangement and has readSample turn it into 16 bits. Integers are first widened
 * to a 32-bit value, and floats are clamped.
 */
#include "tools/usbcap/pcm.h"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <cstring>
#include <string>

#include "screencapture/common/magic.h"

namespace usbcap {

namespace {

using screencapture::common::Fail;
using screencapture::common::Ok;
using screencapture::common::Result;

// The four-character code as text when it is printable, in hexadecimal otherwise.
std::string formatName(std::uint32_t code) {
  std::string text;
  // Reads the code's bytes from the most significant down, so the characters come out in the order
  // they are spelled.
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    // One unprintable byte is enough to print the whole code as eight hex digits.
    if (c < 0x20 || c > 0x7E) return fmt::format("0x{:08x}", code);
    text += c;
  }
  return "'" + text + "'";
}

std::uint32_t readContainer(const std::uint8_t* p, int bytes, bool bigEndian) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // With bytes 12 34, big-endian gives 0x1234 and little-endian gives 0x3412.
    int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    v |= static_cast<std::uint32_t>(p[i]) << shift;
  }
  return v;
}

std::int16_t toS16(double v) {
  if (std::isnan(v)) return 0;
  // The range is symmetric: -32768 is never produced.
  if (v >= 1.0) return 32767;
  if (v <= -1.0) return -32767;
  return static_cast<std::int16_t>(std::lrint(v * 32767.0));
}

// One channel's sample at p as a 16-bit value.
std::int16_t readSample(const PcmLayout& layout, const std::uint8_t* p) {
  if (layout.kind == PcmLayout::Kind::Float) {
    if (layout.containerBytes == 4) {
      std::uint32_t bits = readContainer(p, 4, layout.bigEndian);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return toS16(f);
    }
    // The high word sits first in big-endian order and at p + 4 in little-endian order.
    std::uint64_t hi = readContainer(p + (layout.bigEndian ? 0 : 4), 4, layout.bigEndian);
    std::uint64_t lo = readContainer(p + (layout.bigEndian ? 4 : 0), 4, layout.bigEndian);
    std::uint64_t bits = hi << 32 | lo;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return toS16(d);
  }
  // Move the sample's top bit to bit 31 and drop whatever lies below its bits, so that every
  // width and placement becomes one 32-bit value.
  const int containerBits = 8 * layout.containerBytes;
  std::uint32_t v = readContainer(p, layout.containerBytes, layout.bigEndian);
  // Take 24 bits held low in 4 bytes: the value is shifted by 8. Take 16 bits in 2 bytes: it is
  // shifted by 16. Either way the sample's top bit lands at bit 31.
  v <<= layout.alignedHigh ? 32 - containerBits : 32 - layout.bits;
  // For 32 bits there is nothing to clear, and skipping the step avoids a 32-bit shift. With
  // aligned-high samples, this clears any bits below the sample.
  if (layout.bits < 32) v &= ~((std::uint32_t{1} << (32 - layout.bits)) - 1);
  // Unsigned samples are offset by half their range. Flipping bit 31 maps the midpoint, such as
  // 0x80 for 8 bits, to zero.
  if (layout.kind == PcmLayout::Kind::UnsignedInt) v ^= 0x80000000u;
  // An arithmetic shift keeps the top 16 bits with their sign.
  return static_cast<std::int16_t>(static_cast<std::int32_t>(v) >> 16);
}

}  // namespace

Result<PcmLayout> PcmLayoutFor(const screencapture::coremedia::AudioStreamBasicDescription& f) {
  if (f.FormatID != screencapture::common::LpcmMagic) {
    return Fail<PcmLayout>(fmt::format("format {} is not linear PCM", formatName(f.FormatID)));
  }
  if (f.SampleRate != PcmRate) {
    return Fail<PcmLayout>(
        fmt::format("sample rate {} Hz, only {} Hz is played", f.SampleRate, PcmRate));
  }
  if (f.ChannelsPerFrame != 1 && f.ChannelsPerFrame != 2) {
    return Fail<PcmLayout>(
        fmt::format("{} channels, only mono or stereo is played", f.ChannelsPerFrame));
  }
  // Each packet must be exactly one frame.
  if (f.FramesPerPacket != 1 || f.BytesPerPacket != f.BytesPerFrame) {
    return Fail<PcmLayout>(
        fmt::format("{} frames of {} bytes in packets of {} bytes: not plain linear PCM",
                    f.FramesPerPacket, f.BytesPerFrame, f.BytesPerPacket));
  }
  PcmLayout layout;
  layout.channels = static_cast<int>(f.ChannelsPerFrame);
  layout.nonInterleaved = (f.FormatFlags & AudioFlagIsNonInterleaved) != 0;
  layout.bigEndian = (f.FormatFlags & AudioFlagIsBigEndian) != 0;
  layout.alignedHigh = (f.FormatFlags & AudioFlagIsAlignedHigh) != 0;
  // A non-interleaved frame names the bytes of one channel; an interleaved one, of all.
  const std::uint32_t perChannel =
      layout.nonInterleaved ? f.BytesPerFrame : f.BytesPerFrame / f.ChannelsPerFrame;
  // Interleaved stereo of 4 bytes per frame gives 2 bytes per channel; 5 bytes would not divide.
  if (perChannel == 0 || (!layout.nonInterleaved && f.BytesPerFrame % f.ChannelsPerFrame != 0)) {
    return Fail<PcmLayout>(fmt::format("{} bytes per frame do not hold {} channels",
                                       f.BytesPerFrame, f.ChannelsPerFrame));
  }
  if (f.FormatFlags & AudioFlagIsFloat) {
    if (!((perChannel == 4 && f.BitsPerChannel == 32) ||
          (perChannel == 8 && f.BitsPerChannel == 64))) {
      return Fail<PcmLayout>(fmt::format("{}-bit floating point in {} bytes is not played",
                                         f.BitsPerChannel, perChannel));
    }
    layout.kind = PcmLayout::Kind::Float;
  } else {
    // The bit count must fit its container, which keeps readSample's shifts within 0 to 31.
    if (perChannel > 4 || f.BitsPerChannel == 0 || f.BitsPerChannel > 8 * perChannel) {
      return Fail<PcmLayout>(fmt::format("{}-bit integer samples in {} bytes are not played",
                                         f.BitsPerChannel, perChannel));
    }
    // Without the signed flag, integers are read as unsigned.
    layout.kind = (f.FormatFlags & AudioFlagIsSignedInteger) ? PcmLayout::Kind::SignedInt
                                                             : PcmLayout::Kind::UnsignedInt;
  }
  layout.containerBytes = static_cast<int>(perChannel);
  layout.bits = static_cast<int>(f.BitsPerChannel);
  return Ok(layout);
}

void ConvertToS16Stereo(const PcmLayout& layout, std::span<const std::uint8_t> data,
                        std::vector<std::uint8_t>& out) {
  const std::size_t frameBytes = layout.frameBytes();
  assert(data.size() % frameBytes == 0);
  const std::size_t frames = data.size() / frameBytes;
  const std::size_t container = static_cast<std::size_t>(layout.containerBytes);
  // Where channel c of frame i starts: next to each other, or in blocks of a channel each.
  const std::size_t frameStep = layout.nonInterleaved ? container : frameBytes;
  // Non-interleaved data holds every frame of channel 0, then every frame of channel 1. With 100
  // two-byte frames, channel 1 starts at byte 200.
  const std::size_t channelStep = layout.nonInterleaved ? frames * container : container;
  // Mono reads offset 0 twice, so the same sample fills both channels.
  const std::size_t right = layout.channels == 2 ? channelStep : 0;

  std::size_t at = out.size();
  // The output grows once by 4 bytes per frame, after what out already holds.
  out.resize(at + frames * PcmBytesPerFrame);
  std::uint8_t* dst = out.data() + at;
  const std::uint8_t* src = data.data();
  for (std::size_t i = 0; i < frames; ++i, src += frameStep) {
    for (std::size_t offset : {std::size_t{0}, right}) {
      // The low byte is written first, giving little-endian order.
      auto s = static_cast<std::uint16_t>(readSample(layout, src + offset));
      *dst++ = static_cast<std::uint8_t>(s);
      *dst++ = static_cast<std::uint8_t>(s >> 8);
    }
  }
}

}  // namespace usbcap
