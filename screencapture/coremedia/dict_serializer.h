#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "screencapture/coremedia/dict.h"

namespace screencapture::coremedia {

// The complete dict record of a text-key dictionary. Only program-made dictionaries are
// serialised: a value that cannot be (an index dictionary, a format description) is a
// programming error that ends the process.
std::vector<std::uint8_t> SerializeStringKeyDict(const StringKeyDict& dict);

// Appends one value record to dest and returns its length.
std::size_t serializeValue(const DictValue& value, std::vector<std::uint8_t>& dest);

}  // namespace screencapture::coremedia
