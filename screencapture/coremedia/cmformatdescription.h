#pragma once

// A format description: an fdsc record holding
//   mdia (12 bytes: media type code)
//   sound:  asbd (the 40-byte AudioStreamBasicDescription at offset 8)
//   video:  vdim (16 bytes: width, height), codc (12 bytes: codec code), then an index
//           dictionary with the outer code extn running to the end of the fdsc record.
// In the extensions, key 49 holds an index dictionary whose key 105 holds the avcC record:
//   0..5 header | 6 u16 BE L1 | 8 SPS (L1) | 8+L1 count | 9+L1 u16 BE L2 | 11+L1 PPS (L2)

#include <cstdint>
#include <string>
#include <utility>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/dict.h"

namespace screencapture::coremedia {

struct FormatDescriptor {
  std::uint32_t MediaType = 0;  // VideMagic or SounMagic
  std::uint32_t VideoDimensionWidth = 0;
  std::uint32_t VideoDimensionHeight = 0;
  std::uint32_t Codec = 0;  // Avc1Magic for H.264
  IndexKeyDict Extensions;
  common::ByteView PPS;  // without start code or length prefix; views into the message
  common::ByteView SPS;
  coremedia::AudioStreamBasicDescription AudioStreamBasicDescription;  // sound only

  std::string String() const;
};

// Parses a whole fdsc record. Anything but a sound description is read as video. A missing
// or damaged avcC record is logged and leaves SPS and PPS empty; it is not an error. On error
// the descriptor is all zero.
common::Result<FormatDescriptor> NewFormatDescriptorFromBytes(const common::ByteView& bytes);

// The parameter sets of the avcC record found in the extensions: {PPS, SPS}, both empty when
// there is none or it is too short for the lengths it declares (logged).
std::pair<common::ByteView, common::ByteView> extractPPS(const IndexKeyDict& extensions);

// "AVC-1" for avc1, otherwise "Unknown(<hex>)".
std::string readableCodec(std::uint32_t codec);
// "Sound" for soun, otherwise "Unknown(<hex>)".
std::string readableMediaType(std::uint32_t mediaType);

}  // namespace screencapture::coremedia
