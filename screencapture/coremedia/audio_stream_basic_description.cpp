/*
 * Converts the audio format record between its 40-byte little-endian wire layout and the
 * AudioStreamBasicDescription struct, and supplies the default format the host announces. Parsing
 * reads each field at a fixed offset from the start. Serialising writes a longer 56-byte form in
 * which FormatID is replaced by the lpcm code and SampleRate is appended twice. Parsing the first
 * 40 bytes of that form gives back every field except a FormatID other than lpcm.
 */
#include "screencapture/coremedia/audio_stream_basic_description.h"

#include <fmt/format.h>

#include "screencapture/common/magic.h"

namespace screencapture::coremedia {

using common::ReadU32LE;

AudioStreamBasicDescription DefaultAudioStreamBasicDescription() {
  return AudioStreamBasicDescription{.SampleRate = 48000.0,
                                     .FormatID = common::LpcmMagic,
                                     .FormatFlags = 12,
                                     .BytesPerPacket = 4,
                                     .FramesPerPacket = 1,
                                     .BytesPerFrame = 4,
                                     .ChannelsPerFrame = 2,
                                     .BitsPerChannel = 16,
                                     .Reserved = 0};
}

common::Result<AudioStreamBasicDescription> NewAudioStreamBasicDescriptionFromBytes(
    common::Bytes bytes) {
  // Empty and short input get different texts, as in NewCMTimeFromBytes: "EOF" for no bytes,
  // "unexpected EOF" for 1 to 39 bytes.
  if (bytes.empty()) return common::Fail<AudioStreamBasicDescription>("EOF");
  if (bytes.size() < AudioStreamBasicDescriptionLength) {
    return common::Fail<AudioStreamBasicDescription>("unexpected EOF");
  }
  // Bytes past offset 40 are ignored. The values go into the struct's members in declaration
  // order, so reordering those members would change which offset lands in which field.
  const std::uint8_t* p = bytes.data();
  return common::Ok(
      AudioStreamBasicDescription{common::ReadF64LE(p), ReadU32LE(p + 8), ReadU32LE(p + 12),
                                  ReadU32LE(p + 16), ReadU32LE(p + 20), ReadU32LE(p + 24),
                                  ReadU32LE(p + 28), ReadU32LE(p + 32), ReadU32LE(p + 36)});
}

// Fills all 56 bytes: the f64 SampleRate at 0, the lpcm code at 8, the seven remaining u32 fields
// at 12 to 39, then SampleRate again at 40 and 48.
void AudioStreamBasicDescription::SerializeAudioStreamBasicDescription(
    std::span<std::uint8_t, SerializedAudioStreamBasicDescriptionLength> dest) const {
  std::uint8_t* p = dest.data();
  common::WriteF64LE(p, SampleRate);
  // FormatID is never read here: the lpcm code is written whatever the struct holds.
  common::WriteU32LE(p + 8, common::LpcmMagic);
  const std::uint32_t words[] = {FormatFlags,      BytesPerPacket, FramesPerPacket, BytesPerFrame,
                                 ChannelsPerFrame, BitsPerChannel, Reserved};
  // Offsets 12 + 4*i for i = 0 to 6 are 12, 16, ..., 36, so the last word ends at 40, where the
  // trailing SampleRate copies begin.
  for (std::size_t i = 0; i < std::size(words); ++i) common::WriteU32LE(p + 12 + 4 * i, words[i]);
  common::WriteF64LE(p + 40, SampleRate);
  common::WriteF64LE(p + 48, SampleRate);
}

std::array<std::uint8_t, SerializedAudioStreamBasicDescriptionLength>
AudioStreamBasicDescription::SerializeAudioStreamBasicDescription() const {
  // Zero-initialised, although the span overload writes every byte anyway.
  std::array<std::uint8_t, SerializedAudioStreamBasicDescriptionLength> out{};
  SerializeAudioStreamBasicDescription(std::span(out));
  return out;
}

std::string AudioStreamBasicDescription::String() const {
  return fmt::format(
      "{{SampleRate:{:.6f},FormatFlags:{},BytesPerPacket:{},FramesPerPacket:{},BytesPerFrame:{},"
      "ChannelsPerFrame:{},BitsPerChannel:{},Reserved:{}}}",
      SampleRate, FormatFlags, BytesPerPacket, FramesPerPacket, BytesPerFrame, ChannelsPerFrame,
      BitsPerChannel, Reserved);
}

}  // namespace screencapture::coremedia
