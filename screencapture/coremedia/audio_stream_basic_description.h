#pragma once

// AudioStreamBasicDescription, 40 bytes little-endian:
//   0 f64 SampleRate  8 u32 FormatID  12 FormatFlags  16 BytesPerPacket  20 FramesPerPacket
//   24 BytesPerFrame  28 ChannelsPerFrame  32 BitsPerChannel  36 Reserved   (u32 each)

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::coremedia {

constexpr std::size_t AudioStreamBasicDescriptionLength = 40;
constexpr std::size_t SerializedAudioStreamBasicDescriptionLength = 56;

struct AudioStreamBasicDescription {
  double SampleRate = 0;
  std::uint32_t FormatID = 0;
  std::uint32_t FormatFlags = 0;
  std::uint32_t BytesPerPacket = 0;
  std::uint32_t FramesPerPacket = 0;
  std::uint32_t BytesPerFrame = 0;
  std::uint32_t ChannelsPerFrame = 0;
  std::uint32_t BitsPerChannel = 0;
  std::uint32_t Reserved = 0;

  // The 56-byte form that the host announces: the 40-byte layout with FormatID always lpcm,
  // followed by SampleRate twice more.
  void SerializeAudioStreamBasicDescription(
      std::span<std::uint8_t, SerializedAudioStreamBasicDescriptionLength> dest) const;
  std::array<std::uint8_t, SerializedAudioStreamBasicDescriptionLength>
  SerializeAudioStreamBasicDescription() const;

  // "{SampleRate:48000.000000,FormatFlags:12,...,Reserved:0}" (FormatID is not printed).
  std::string String() const;

  friend bool operator==(const AudioStreamBasicDescription&,
                         const AudioStreamBasicDescription&) = default;
};

// 48 kHz, 16-bit, stereo linear PCM: the format the host announces.
AudioStreamBasicDescription DefaultAudioStreamBasicDescription();

// Reads the 40 bytes from the start; fewer is "EOF" (none) or "unexpected EOF".
common::Result<AudioStreamBasicDescription> NewAudioStreamBasicDescriptionFromBytes(
    common::Bytes bytes);

}  // namespace screencapture::coremedia
