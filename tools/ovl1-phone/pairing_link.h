#pragma once

// What a phone knows after pairing: where the PC listens, the fingerprint of the PC's
// certificate (pinned) and the pairing key K. From the pairing link the QR code carries, or
// straight from an Orvella data folder on this machine.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvella/protocol/messages.h"

namespace orvella::phone {

struct PairingInfo {
  std::string host;
  int port = 0;
  std::array<std::uint8_t, protocol::FP_LEN> fp{};
  std::array<std::uint8_t, protocol::K_LEN> k{};  // secret: never printed
  std::string pc_name;
};

// "orvella://pair?v=1&h={host}&p={port}&fp={64 hex}&k={43 base64url}&n={name}". Unknown
// parameters are ignored. Throws std::invalid_argument naming what is wrong.
PairingInfo parse_pairing_link(std::string_view link);

// Reads "fp" and "pairing.key" (32 raw bytes each) from an Orvella data folder.
// Throws std::runtime_error when either is missing or not 32 bytes.
PairingInfo read_data_dir(const std::filesystem::path& dir, std::string host, int port);

// Percent-decoding of one query value; throws std::invalid_argument on a broken escape.
std::string percent_decode(std::string_view text);

}  // namespace orvella::phone
