#pragma once

// Hexadecimal text of bytes, for fingerprints, unguessable names and test fixtures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvella {

// Two lower-case digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The bytes of an even-length string of hexadecimal digits (either case); nullopt for
// anything else.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace orvella
