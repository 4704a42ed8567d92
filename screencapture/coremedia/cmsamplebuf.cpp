/*
 * Parses an sbuf record into a CMSampleBuffer by walking its child records in turn. Each record is
 * dispatched on its magic, and pos advances by that record's length. All records fill fields of
 * the one buffer being built. The first failure returns that partly filled buffer together with
 * the error text. An unknown magic or a tail too short for a header fails the whole buffer. Sample
 * data stays a view into the input.
 */
#include "screencapture/coremedia/cmsamplebuf.h"

#include <fmt/format.h>

#include "screencapture/common/parserutil.h"
#include "screencapture/coremedia/nalutypetable.h"

namespace screencapture::coremedia {

using common::ByteView;
using common::Error;
using common::ParseLengthAndMagic;
using common::Result;

namespace {

// An opts record is its 8-byte header plus one 24-byte CMTime, 32 bytes in all; its own length
// field is never consulted.
constexpr std::size_t OptsRecordLength = 8 + CMTimeLengthInBytes;

// The declared length of the record at the start of bytes (at least 8 bytes), checked
// against the bytes left.
Result<std::uint32_t> checkedRecordLength(const ByteView& bytes, std::uint32_t magic) {
  // Callers pass at least 8 bytes, so this read is in bounds. A length below 8 is rejected because
  // adding it to pos would not move past this header, and zero would not move it at all.
  std::uint32_t length = common::ReadU32LE(bytes.data());
  if (length < 8 || length > bytes.size()) {
    return common::Fail<std::uint32_t>(
        fmt::format("invalid length for {} record: {}, {} bytes left", common::MagicName(magic),
                    length, bytes.size()));
  }
  return common::Ok(length);
}

Error parseStia(const ByteView& bytes, std::vector<CMSampleTimingInfo>& out) {
  auto header = ParseLengthAndMagic(bytes, common::StiaMagic);
  if (!header) return header.err;
  // n is the payload after the header, at 72 bytes per entry: 144 gives two entries, and 150 fails
  // with 6 left over.
  std::size_t n = header.value.length - 8;
  if (n % CMSampleTimingInfoLength != 0) {
    return fmt::format("error parsing stia, too many bytes: {}", n % CMSampleTimingInfoLength);
  }
  out.reserve(n / CMSampleTimingInfoLength);
  // Each entry is three consecutive CMTimes at off, off+24 and off+48.
  for (std::size_t off = 8; off < header.value.length; off += CMSampleTimingInfoLength) {
    CMSampleTimingInfo info;
    CMTime* times[] = {&info.Duration, &info.PresentationTimeStamp, &info.DecodeTimeStamp};
    for (std::size_t i = 0; i < 3; ++i) {
      // The view runs to the end of bytes, not just this entry; NewCMTimeFromBytes reads only the
      // first 24 of it.
      auto time = NewCMTimeFromBytes(bytes.sub(off + i * CMTimeLengthInBytes));
      if (!time) return time.err;
      *times[i] = time.value;
    }
    out.push_back(info);
  }
  return {};
}

// The sizes lie 8 bytes apart while the record only has to be a multiple of 4 long; each
// size is the u32 at the start of its slot, and a slot cut short by the record still
// counts when its u32 fits.
Error parseSampleSizeArray(const ByteView& bytes, std::vector<std::uint32_t>& out) {
  auto header = ParseLengthAndMagic(bytes, common::SsizMagic);
  if (!header) return header.err;
  // Example: a 12-byte payload gives sizes from offsets 0 and 8, two values. A 16-byte payload
  // gives the same two, and the bytes at 12 to 15 are skipped.
  std::size_t n = header.value.length - 8;
  if (n % 4 != 0) return fmt::format("error parsing samplesizearray, too many bytes: {}", n % 4);
  // (n + 4) / 8 is the number of slots whose first u32 fits, which equals the loop count.
  out.reserve((n + 4) / 8);
  for (std::size_t off = 0; off + 4 <= n; off += 8) {
    out.push_back(common::ReadU32LE(bytes.data() + 8 + off));
  }
  return {};
}

}  // namespace

Result<CMSampleBuffer> NewCMSampleBufferFromBytes(const ByteView& bytes, std::uint32_t mediaType) {
  CMSampleBuffer sbuffer;
  sbuffer.MediaType = mediaType;
  // The lambda moves sbuffer out, so calling it must be the last use of sbuffer on that path.
  auto fail = [&sbuffer](Error err) { return common::Fail(std::move(err), std::move(sbuffer)); };

  auto header = ParseLengthAndMagic(bytes, common::SbufMagic);
  if (!header) return fail(header.err);

  // The records run to the end of the input, not to the sbuf's declared length.
  std::size_t pos = 8;
  while (pos < bytes.size()) {
    ByteView record = bytes.sub(pos);
    // Every pass must start at a full header, so a trailing tail of fewer than 8 bytes is an error
    // rather than padding.
    if (record.size() < 8) {
      return fail(fmt::format("sample buffer record too short: {} bytes left, a header needs 8",
                              record.size()));
    }
    // The magic is at offset 4, after the u32 length.
    std::uint32_t magic = common::ReadU32LE(record.data() + 4);
    switch (magic) {
      case common::FdscMagic: {
        // The length is checked first because the fdsc parser is given only that many bytes, and
        // pos advances by them.
        auto length = checkedRecordLength(record, magic);
        if (!length) return fail(length.err);
        // Set before the descriptor is parsed, so a failed fdsc still comes back with this flag
        // true.
        sbuffer.HasFormatDescription = true;
        auto fdsc = NewFormatDescriptorFromBytes(record.sub(0, length.value));
        if (!fdsc) return fail(fdsc.err);
        sbuffer.FormatDescription = std::move(fdsc.value);
        pos += length.value;
        break;
      }
      case common::NsmpMagic: {
        auto nsmp = ParseLengthAndMagic(record, common::NsmpMagic);
        if (!nsmp) return fail(nsmp.err);
        // Exactly 12 bytes: the header plus one u32 count.
        if (nsmp.value.length != 12) {
          return fail(fmt::format("invalid length for nsmp {}, should be 12", nsmp.value.length));
        }
        sbuffer.NumSamples = common::ReadU32LE(record.data() + 8);
        pos += 12;
        break;
      }
      case common::OptsMagic: {
        // Only the bytes left are checked. The opts length field is not read, and pos always moves
        // by 32.
        if (record.size() < OptsRecordLength) {
          return fail(fmt::format("opts record too short: {} bytes left, need {}", record.size(),
                                  OptsRecordLength));
        }
        auto time = NewCMTimeFromBytes(record.sub(8, CMTimeLengthInBytes));
        if (!time) return fail(time.err);
        sbuffer.OutputPresentationTimestamp = time.value;
        pos += OptsRecordLength;
        break;
      }
      case common::SaryMagic: {
        auto length = checkedRecordLength(record, magic);
        if (!length) return fail(length.err);
        // A damaged sample array does not fail the sample buffer; what was read is kept.
        auto sary = NewIndexDictFromBytes(record.sub(8, length.value - 8));
        // sary.err is not looked at; the partial dictionary is stored even when parsing stopped
        // early.
        sbuffer.Sary = std::move(sary.value);
        pos += length.value;
        break;
      }
      case common::SattMagic: {
        auto length = checkedRecordLength(record, magic);
        if (!length) return fail(length.err);
        // The whole record, header included, goes to the parser, which expects satt as the outer
        // code. For sary, by contrast, only the body after the header is passed.
        auto satt =
            NewIndexDictFromBytesWithCustomMarker(record.sub(0, length.value), common::SattMagic);
        if (!satt) return fail(satt.err);
        sbuffer.Attachments = std::move(satt.value);
        pos += length.value;
        break;
      }
      case common::SdatMagic: {
        auto sdat = ParseLengthAndMagic(record, common::SdatMagic);
        if (!sdat) return fail(sdat.err);
        // An empty sdat of length 8 still sets hasSampleData, which is what tells it apart from
        // having no sdat at all.
        sbuffer.SampleData = record.sub(8, sdat.value.length - 8);
        sbuffer.hasSampleData = true;
        pos += sdat.value.length;
        break;
      }
      case common::SsizMagic: {
        Error err = parseSampleSizeArray(record, sbuffer.SampleSizes);
        if (!err.empty()) return fail(std::move(err));
        // The helper returns only an error, so the advance rereads the record's declared length
        // from its first u32.
        pos += common::ReadU32LE(record.data());
        break;
      }
      case common::StiaMagic: {
        Error err = parseStia(record, sbuffer.SampleTimingInfoArray);
        if (!err.empty()) return fail(std::move(err));
        pos += common::ReadU32LE(record.data());
        break;
      }
      default:
        return fail(fmt::format(
            "unknown magic type:{} (0x{}), cannot parse value {}", common::MagicWireText(magic),
            common::HexString(record.span().subspan(4, 4)), common::HexDump(record)));
    }
  }
  // Reached once pos is at or past the end. Records may come in any order and may repeat: a
  // repeated record replaces the earlier field, except ssiz and stia, which append.
  return common::Ok(std::move(sbuffer));
}

Result<CMSampleBuffer> NewCMSampleBufferFromBytesVideo(const ByteView& bytes) {
  return NewCMSampleBufferFromBytes(bytes, common::VideMagic);
}

Result<CMSampleBuffer> NewCMSampleBufferFromBytesAudio(const ByteView& bytes) {
  return NewCMSampleBufferFromBytes(bytes, common::SounMagic);
}

std::string CMSampleTimingInfo::String() const {
  return fmt::format("{{Duration:{}, PresentationTS:{}, DecodeTS:{}}}", Duration.String(),
                     PresentationTimeStamp.String(), DecodeTimeStamp.String());
}

std::string CMSampleBuffer::String() const {
  // Without an fdsc record the descriptor prints as "none" instead of as zeroed fields.
  std::string fdsc = HasFormatDescription ? FormatDescription.String() : "none";
  if (MediaType == common::VideMagic) {
    // Only the first timing entry is shown.
    std::string timing =
        SampleTimingInfoArray.empty() ? "none" : SampleTimingInfoArray.front().String();
    return fmt::format(
        "{{OutputPresentationTS:{}, NumSamples:{}, Nalus:{}, fdsc:{}, attach:{}, sary:{}, "
        "SampleTimingInfoArray:{}}}",
        OutputPresentationTimestamp.String(), NumSamples, GetNaluDetails(SampleData), fdsc,
        Attachments.String(), Sary.String(), timing);
  }
  // Non-video buffers show only the first sample size, or "none" when the list is empty.
  std::string size = SampleSizes.empty() ? "none" : std::to_string(SampleSizes.front());
  return fmt::format("{{OutputPresentationTS:{}, NumSamples:{}, SampleSize:{}, fdsc:{}}}",
                     OutputPresentationTimestamp.String(), NumSamples, size, fdsc);
}

}  // namespace screencapture::coremedia
