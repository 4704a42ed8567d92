/*
 * Parses an fdsc record into a FormatDescriptor and formats one for logs.
 * NewFormatDescriptorFromBytes checks the outer header, reads the mdia media type and hands the
 * rest to the sound or video parser. The video path reads vdim and codc at fixed offsets, parses
 * the extensions dictionary, and takes SPS and PPS from its avcC entry. Each helper returns a
 * Result, and the first failure's text is passed up unchanged. The parameter sets are views into
 * the input, so those bytes must outlive the descriptor.
 */
#include "screencapture/coremedia/cmformatdescription.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "screencapture/common/parserutil.h"

namespace screencapture::coremedia {

using common::ByteView;
using common::Fail;
using common::Ok;
using common::ParseLengthAndMagic;
using common::Result;

namespace {

// Keys of the extensions dictionary and of its nested dictionary that lead to the avcC bytes; see
// extractPPS.
constexpr std::uint16_t ExtensionsAvcKey = 49;
constexpr std::uint16_t AvcCKey = 105;

// Reads a fixed-size record of the given kind at the start of bytes.
Result<ByteView> parseFixedRecord(const ByteView& bytes, std::uint32_t magic,
                                  std::uint32_t expectedLength, const char* lengthError) {
  auto header = ParseLengthAndMagic(bytes, magic);
  if (!header) return Fail<ByteView>(header.err);
  // The declared length must equal the fixed size exactly, so a longer record is rejected rather
  // than skipped.
  if (header.value.length != expectedLength) {
    // fmt::runtime is needed because the format string is a run-time argument. lengthError must
    // hold one {} for the length.
    return Fail<ByteView>(fmt::format(fmt::runtime(lengthError), header.value.length));
  }
  // Only the record's own bytes are returned; callers index into them from offset 0.
  return Ok(bytes.sub(0, expectedLength));
}

Result<std::uint32_t> parseMediaType(const ByteView& bytes) {
  auto record = parseFixedRecord(bytes, common::MdiaMagic, 12, "invalid length for media type: {}");
  if (!record) return Fail<std::uint32_t>(record.err);
  // Offset 8 is just past the record's 8-byte length and magic header.
  return Ok(common::ReadU32LE(record.value.data() + 8));
}

Result<FormatDescriptor> parseSoundFdsc(const ByteView& bytes) {
  auto header = ParseLengthAndMagic(bytes, common::AsbdMagic);
  if (!header) return Fail<FormatDescriptor>(header.err);
  // The asbd body starts after its 8-byte header, and the ASBD parser needs 40 bytes of it. A
  // shorter body fails with that parser's EOF text.
  auto asbd = NewAudioStreamBasicDescriptionFromBytes(bytes.sub(8, header.value.length - 8));
  if (!asbd) return Fail<FormatDescriptor>(asbd.err);
  FormatDescriptor fdsc;
  fdsc.MediaType = common::SounMagic;
  fdsc.AudioStreamBasicDescription = asbd.value;
  return Ok(std::move(fdsc));
}

Result<std::pair<std::uint32_t, std::uint32_t>> parseVideoDimension(const ByteView& bytes) {
  auto record =
      parseFixedRecord(bytes, common::VdimMagic, 16, "invalid length for video dimension: {}");
  if (!record) return Fail<std::pair<std::uint32_t, std::uint32_t>>(record.err);
  const std::uint8_t* p = record.value.data();
  // Width is the u32 at offset 8, height the u32 at offset 12.
  return Ok(std::pair{common::ReadU32LE(p + 8), common::ReadU32LE(p + 12)});
}

Result<std::uint32_t> parseCodec(const ByteView& bytes) {
  auto record = parseFixedRecord(bytes, common::CodcMagic, 12, "invalid length for codec: {}");
  if (!record) return Fail<std::uint32_t>(record.err);
  return Ok(common::ReadU32LE(record.value.data() + 8));
}

Result<FormatDescriptor> parseVideoFdsc(const ByteView& bytes) {
  auto dimension = parseVideoDimension(bytes);
  if (!dimension) return Fail<FormatDescriptor>(dimension.err);
  // vdim and codc were checked to be exactly 16 and 12 bytes, so each next record's start is known
  // without reading lengths.
  ByteView rest = bytes.sub(16);
  auto codec = parseCodec(rest);
  if (!codec) return Fail<FormatDescriptor>(codec.err);
  rest = rest.sub(12);
  // The dictionary takes all the remaining input, and its outer code must be extn rather than
  // dict.
  auto extensions = NewIndexDictFromBytesWithCustomMarker(rest, common::ExtnMagic);
  if (!extensions) return Fail<FormatDescriptor>(extensions.err);

  FormatDescriptor fdsc;
  fdsc.MediaType = common::VideMagic;
  fdsc.VideoDimensionWidth = dimension.value.first;
  fdsc.VideoDimensionHeight = dimension.value.second;
  fdsc.Codec = codec.value;
  fdsc.Extensions = std::move(extensions.value);
  // extractPPS returns PPS first and SPS second, so the binding order must match.
  auto [pps, sps] = extractPPS(fdsc.Extensions);
  fdsc.PPS = std::move(pps);
  fdsc.SPS = std::move(sps);
  return Ok(std::move(fdsc));
}

}  // namespace

Result<FormatDescriptor> NewFormatDescriptorFromBytes(const ByteView& bytes) {
  auto header = ParseLengthAndMagic(bytes, common::FdscMagic);
  if (!header) return Fail<FormatDescriptor>(header.err);
  // The body is cut to the declared length, so bytes after the fdsc record are not read as part of
  // it.
  ByteView body = bytes.sub(8, header.value.length - 8);
  auto mediaType = parseMediaType(body);
  if (!mediaType) return Fail<FormatDescriptor>(mediaType.err);
  // mdia has a fixed 12 bytes, so the sound or video records start right after it.
  ByteView rest = body.sub(12);
  if (mediaType.value == common::SounMagic) return parseSoundFdsc(rest);
  return parseVideoFdsc(rest);
}

std::pair<ByteView, ByteView> extractPPS(const IndexKeyDict& extensions) {
  auto missing = [] {
    spdlog::error("FDSC did not contain PPS/SPS");
    return std::pair<ByteView, ByteView>{};
  };
  const DictValue* avcInfo = extensions.getValue(ExtensionsAvcKey);
  // Each step yields null when the key is absent or holds another variant type, so a gap at any
  // level ends in missing().
  const auto* avcDict = avcInfo ? std::get_if<IndexKeyDict>(avcInfo) : nullptr;
  const DictValue* avcCValue = avcDict ? avcDict->getValue(AvcCKey) : nullptr;
  const auto* avcC = avcCValue ? std::get_if<ByteView>(avcCValue) : nullptr;
  // Eight bytes are the least that lets the u16 SPS length at offset 6 be read.
  if (!avcC || avcC->size() < 8) return missing();

  // Example: with L1 = 4, the SPS is at 8 to 11, the byte at 12 is skipped, L2 is at 13 and 14,
  // and the PPS starts at 15. With L2 = 2 the record must hold at least 17 bytes.
  std::size_t spsLength = common::ReadU16BE(avcC->data() + 6);
  // Makes sure the SPS and the two-byte PPS length fit before that length is read.
  if (avcC->size() < 11 + spsLength) return missing();
  std::size_t ppsLength = common::ReadU16BE(avcC->data() + 9 + spsLength);
  if (avcC->size() < 11 + spsLength + ppsLength) return missing();
  // PPS comes first, SPS second: the reverse of their order in the avcC record.
  return {avcC->sub(11 + spsLength, ppsLength), avcC->sub(8, spsLength)};
}

std::string readableCodec(std::uint32_t codec) {
  if (codec == common::Avc1Magic) return "AVC-1";
  // Unknown codes print in lowercase hex without a 0x prefix.
  return fmt::format("Unknown({:x})", codec);
}

std::string readableMediaType(std::uint32_t mediaType) {
  if (mediaType == common::SounMagic) return "Sound";
  return fmt::format("Unknown({:x})", mediaType);
}

std::string FormatDescriptor::String() const {
  // Any MediaType other than vide prints in the sound form, with readableMediaType naming it.
  if (MediaType == common::VideMagic) {
    return fmt::format(
        "fdsc:{{MediaType:{}, VideoDimension:({}x{}), Codec:{}, PPS:{}, SPS:{}, Extensions:{}}}",
        "Video", VideoDimensionWidth, VideoDimensionHeight, readableCodec(Codec),
        common::HexString(PPS), common::HexString(SPS), Extensions.String());
  }
  return fmt::format("fdsc:{{MediaType:{}, AudioStreamBasicDescription: {}}}",
                     readableMediaType(MediaType), AudioStreamBasicDescription.String());
}

}  // namespace screencapture::coremedia
