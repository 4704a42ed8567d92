#pragma once

// The device's linear PCM, described by its AudioStreamBasicDescription, turned into the one
// form the GUI plays: interleaved signed 16-bit little-endian samples, 48 kHz, two channels.
// Integer samples of 1 to 4 bytes (signed or unsigned, either byte order, packed or aligned
// high or low in their container) and 32- or 64-bit floats convert; mono is doubled to both
// channels. Other rates are refused rather than resampled badly.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "screencapture/common/result.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"

namespace usbcap {

inline constexpr int PcmRate = 48000;
inline constexpr int PcmChannels = 2;
inline constexpr std::size_t PcmBytesPerFrame = 4;  // two 16-bit samples

// The format flags of an AudioStreamBasicDescription that conversion looks at.
inline constexpr std::uint32_t AudioFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t AudioFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t AudioFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t AudioFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t AudioFlagIsAlignedHigh = 1u << 4;
inline constexpr std::uint32_t AudioFlagIsNonInterleaved = 1u << 5;

// One frame of the device's PCM, checked: what ConvertToS16Stereo needs to read it.
struct PcmLayout {
  enum class Kind { SignedInt, UnsignedInt, Float };
  Kind kind = Kind::SignedInt;
  int channels = 2;        // 1 or 2
  int containerBytes = 2;  // bytes that hold one channel's sample
  int bits = 16;           // the sample's bits inside its container
  bool bigEndian = false;
  bool alignedHigh = false;     // the bits sit at the top of a larger container
  bool nonInterleaved = false;  // each channel's samples one after another

  // Bytes of one frame, all channels together, in either arrangement.
  std::size_t frameBytes() const {
    return static_cast<std::size_t>(containerBytes) * static_cast<std::size_t>(channels);
  }
};

// The layout of a format we can play, or an error that says why it cannot be played.
screencapture::common::Result<PcmLayout> PcmLayoutFor(
    const screencapture::coremedia::AudioStreamBasicDescription& format);

// Appends data, which must hold whole frames of the layout (a size that is a multiple of
// frameBytes()), to out as interleaved s16le stereo.
void ConvertToS16Stereo(const PcmLayout& layout, std::span<const std::uint8_t> data,
                        std::vector<std::uint8_t>& out);

}  // namespace usbcap
