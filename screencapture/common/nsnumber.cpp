/*
 * Converts NSNumber values between their dictionary bytes and the struct. The factories build
 * types 3, 4 and 6, NewNSNumber parses types 3 to 6, and ToBytes and String handle only 3, 4 and
 * 6.
 */
#include "screencapture/common/nsnumber.h"

#include <fmt/format.h>

#include "screencapture/common/fatal.h"
#include "screencapture/common/parserutil.h"

namespace screencapture::common {

NSNumber NewNSNumberFromUInt32(std::uint32_t value) {
  return NSNumber{.typeSpecifier = 3, .IntValue = value};
}
NSNumber NewNSNumberFromUInt64(std::uint64_t value) {
  return NSNumber{.typeSpecifier = 4, .LongValue = value};
}
NSNumber NewNSNumberFromFloat64(double value) {
  return NSNumber{.typeSpecifier = 6, .FloatValue = value};
}

Result<NSNumber> NewNSNumber(Bytes bytes) {
  if (bytes.empty()) return Fail<NSNumber>("the NSNumber is empty: it has no type byte");
  std::uint8_t type = bytes[0];
  NSNumber number;
  switch (type) {
    // Types 3 and 5 share the 4-byte path into IntValue, and the size counts the type byte, so
    // bytes 03 2A 00 00 00 give IntValue 42.
    case 3:
    case 5:
      if (bytes.size() != 5) {
        return Fail<NSNumber>(
            fmt::format("the NSNumber, type {} should contain 4 bytes: {}", type, HexDump(bytes)));
      }
      number.IntValue = ReadU32LE(bytes.data() + 1);
      break;
    case 4:
    case 6:
      if (bytes.size() != 9) {
        return Fail<NSNumber>(
            fmt::format("the NSNumber, type {} should contain 8 bytes: {}", type, HexDump(bytes)));
      }
      if (type == 4) {
        number.LongValue = ReadU64LE(bytes.data() + 1);
      } else {
        number.FloatValue = ReadF64LE(bytes.data() + 1);
      }
      break;
    default:
      return Fail<NSNumber>(fmt::format("unknown NSNumber type {}", type));
  }
  // The type is stored only once its value has been read in full.
  number.typeSpecifier = type;
  return Ok(number);
}

std::vector<std::uint8_t> NSNumber::ToBytes() const {
  // Brace initialisation makes a one-element vector holding the type byte, not a vector of that
  // size.
  std::vector<std::uint8_t> out{typeSpecifier};
  switch (typeSpecifier) {
    case 3:
      AppendU32LE(out, IntValue);
      break;
    case 4:
      AppendU64LE(out, LongValue);
      break;
    // The vector grows to its full 9 bytes and the double is written in place after the type byte.
    case 6: {
      out.resize(9);
      WriteF64LE(out.data() + 1, FloatValue);
      break;
    }
    default:
      FatalPlainLog(fmt::format("Unknown NSNumber type: {}", typeSpecifier));
  }
  return out;
}

std::string NSNumber::String() const {
  switch (typeSpecifier) {
    case 3:
      return fmt::format("Int32[{}]", IntValue);
    case 4:
      return fmt::format("UInt64[{}]", LongValue);
    case 6:
      return fmt::format("Float64[{:.6f}]", FloatValue);
    default:
      return "Invalid Type Specifier";
  }
}

}  // namespace screencapture::common
