#pragma once

// A serialised CoreMedia sample buffer: an sbuf record whose payload is a sequence of the
// records below, in any order:
//   opts  CMTime (the record is always taken as 32 bytes)
//   stia  n x 72-byte CMSampleTimingInfo
//   sdat  sample bytes (video: NAL units behind 4-byte big-endian lengths)
//   ssiz  sample sizes
//   nsmp  12 bytes: u32 count
//   satt  index dictionary with the outer code satt
//   sary  a complete index dictionary (outer code dict) after the 8-byte header
//   fdsc  format description

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"
#include "screencapture/coremedia/cmformatdescription.h"
#include "screencapture/coremedia/cmtime.h"
#include "screencapture/coremedia/dict.h"

namespace screencapture::coremedia {

constexpr std::size_t CMSampleTimingInfoLength = 3 * CMTimeLengthInBytes;

// Three CMTime back to back: Duration, PresentationTimeStamp, DecodeTimeStamp.
struct CMSampleTimingInfo {
  CMTime Duration;
  CMTime PresentationTimeStamp;
  CMTime DecodeTimeStamp;

  // "{Duration:%s, PresentationTS:%s, DecodeTS:%s}"
  std::string String() const;
};

struct CMSampleBuffer {
  CMTime OutputPresentationTimestamp;
  FormatDescriptor FormatDescription;
  bool HasFormatDescription = false;
  std::uint32_t NumSamples = 0;
  std::vector<CMSampleTimingInfo> SampleTimingInfoArray;
  // A view into the received message: parsing never copies sample data.
  common::ByteView SampleData;
  std::vector<std::uint32_t> SampleSizes;
  IndexKeyDict Attachments;
  IndexKeyDict Sary;
  std::uint32_t MediaType = 0;  // set by the caller: VideMagic or SounMagic
  bool hasSampleData = false;   // an sdat record was read, even an empty one

  bool HasSampleData() const { return hasSampleData; }
  // The video form summarises the NAL units; other forms show the first sample size.
  std::string String() const;
};

// Parses an sbuf record at the start of bytes. On error the fields read so far come back
// with it; callers discard them.
common::Result<CMSampleBuffer> NewCMSampleBufferFromBytes(const common::ByteView& bytes,
                                                          std::uint32_t mediaType);
common::Result<CMSampleBuffer> NewCMSampleBufferFromBytesVideo(const common::ByteView& bytes);
common::Result<CMSampleBuffer> NewCMSampleBufferFromBytesAudio(const common::ByteView& bytes);

}  // namespace screencapture::coremedia
