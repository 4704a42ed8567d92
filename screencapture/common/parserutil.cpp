/*
 * Reads and writes the 8-byte header of protocol records, and renders codes and bytes as text for
 * error messages. ParseLengthAndMagic validates a header against the input before handing back
 * what follows it. The text helpers differ only in byte order or layout.
 */
#include "screencapture/common/parserutil.h"

#include <fmt/format.h>

#include <cassert>

namespace screencapture::common {

Result<LengthAndMagic> ParseLengthAndMagic(Bytes bytes, std::uint32_t magic) {
  // Four bytes suffice to read the length; the two checks below then prove 8 are present, since
  // the input holds at least length bytes and length is at least 8.
  if (bytes.size() < 4) {
    return Fail<LengthAndMagic>(
        fmt::format("record too short: {} bytes, a record header needs 8", bytes.size()));
  }
  std::uint32_t length = ReadU32LE(bytes.data());
  if (bytes.size() < length) {
    return Fail<LengthAndMagic>(fmt::format(
        "invalid length in header: {} but only received: {} bytes", length, bytes.size()));
  }
  // Without this check, a declared length of 6 would pass, and a caller advancing by it would land
  // inside the header.
  if (length < RecordHeaderSize) {
    return Fail<LengthAndMagic>(
        fmt::format("invalid length in header: {} is shorter than the 8-byte header", length));
  }
  std::uint32_t actual = ReadU32LE(bytes.data() + 4);
  if (actual != magic) {
    return Fail<LengthAndMagic>(fmt::format("unknown magic type:{} (0x{:x}), cannot parse value {}",
                                            MagicWireText(actual), actual, HexDump(bytes)));
  }
  return Ok(LengthAndMagic{length, bytes.subspan(RecordHeaderSize)});
}

void WriteLengthAndMagic(std::span<std::uint8_t> buf, std::uint32_t length, std::uint32_t magic) {
  assert(buf.size() >= RecordHeaderSize);
  WriteU32LE(buf.data(), length);
  WriteU32LE(buf.data() + 4, magic);
}

// The lowest byte comes first, as the code travels on the wire.
std::string MagicWireText(std::uint32_t magic) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(magic >> (8 * i));
  return text;
}

std::string MagicName(std::uint32_t magic) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(magic >> (8 * (3 - i)));
  return text;
}

std::string HexString(Bytes bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string HexDump(Bytes bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // A full line takes 79 characters: 10 for the offset and gap, 48 for sixteen hex bytes, 1 for
  // the middle gap, and 20 for the bars, text and newline.
  out.reserve((bytes.size() / 16 + 1) * 79);
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    out += fmt::format("{:08x}  ", line);
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (line + i < bytes.size()) {
        std::uint8_t b = bytes[line + i];
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
        out.push_back(' ');
        ascii.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
      } else {
        out += "   ";  // pads the last line so that its character column lines up
      }
      // The extra gap after the eighth column is added on padded lines too, so the bars line up.
      if (i == 7) out.push_back(' ');
    }
    out += " |";
    out += ascii;
    out += "|\n";
  }
  return out;
}

}  // namespace screencapture::common
