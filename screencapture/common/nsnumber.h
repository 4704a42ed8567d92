#pragma once

// NSNumber as dictionaries carry it, the payload of an nmbv record:
//   type 3: 1 type byte + u32 LE       (IntValue)
//   type 4: 1 type byte + u64 LE       (LongValue)
//   type 5: 1 type byte + 4 raw bytes  (IntValue; parsed only, never written or printed)
//   type 6: 1 type byte + binary64 LE  (FloatValue)

#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/common/bytes.h"
#include "screencapture/common/result.h"

namespace screencapture::common {

struct NSNumber {
  std::uint8_t typeSpecifier = 0;
  std::uint32_t IntValue = 0;   // types 3 and 5
  std::uint64_t LongValue = 0;  // type 4
  double FloatValue = 0;        // type 6

  // The encoding of types 3, 4 and 6. Any other type is a programming error that ends the
  // process, since only numbers made by the program are serialised.
  std::vector<std::uint8_t> ToBytes() const;
  // "Int32[42]", "UInt64[7]", "Float64[1920.000000]"; anything else "Invalid Type Specifier".
  std::string String() const;

  friend bool operator==(const NSNumber&, const NSNumber&) = default;
};

NSNumber NewNSNumberFromUInt32(std::uint32_t value);
NSNumber NewNSNumberFromUInt64(std::uint64_t value);
NSNumber NewNSNumberFromFloat64(double value);

// Parses the type byte and exactly the value bytes that the type asks for. On error the
// number is all zero.
Result<NSNumber> NewNSNumber(Bytes bytes);

}  // namespace screencapture::common
