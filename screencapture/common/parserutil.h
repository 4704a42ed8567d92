#pragma once

// The record shape shared by every message and value of the screen-capture protocol:
//
//   offset 0  u32 LE  length of the whole record, counting this 8-byte header
//   offset 4  u32 LE  four-character code (see magic.h)
//   offset 8  ...     payload; for containers a sequence of further records
//
// plus the text helpers that error messages and debug forms use.

#include <cstdint>
#include <span>
#include <string>

#include "screencapture/common/bytes.h"
#include "screencapture/common/magic.h"
#include "screencapture/common/result.h"

namespace screencapture::common {

constexpr std::size_t RecordHeaderSize = 8;

struct LengthAndMagic {
  std::uint32_t length = 0;  // declared length, header included
  Bytes rest;                // everything after the header up to the end of the input
};

// Checks that the input holds a whole record of the expected kind. The rest is not cut at
// the declared length: callers cut or advance by it.
Result<LengthAndMagic> ParseLengthAndMagic(Bytes bytes, std::uint32_t magic);

// Writes a record header at the start of buf, which must hold at least 8 bytes.
void WriteLengthAndMagic(std::span<std::uint8_t> buf, std::uint32_t length, std::uint32_t magic);

// The code's four bytes in wire order as text: "tcid" for dict.
std::string MagicWireText(std::uint32_t magic);

// The code as its text reads: "dict" for dict.
std::string MagicName(std::uint32_t magic);

// Lower-case hex of all bytes without separators ("" for none).
std::string HexString(Bytes bytes);

// The classic 16-bytes-a-line dump that error texts embed:
// 00000000  74 63 69 64 08 00 00 00  ...                      |tcid....|
std::string HexDump(Bytes bytes);

}  // namespace screencapture::common
