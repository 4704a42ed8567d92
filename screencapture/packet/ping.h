#pragma once

#include <cstdint>
#include <vector>

namespace screencapture::packet {

// The host's answer to the device's ping: length 16, ping, then the u64 0x0000000100000000.
std::vector<std::uint8_t> NewPingPacketAsBytes();

}  // namespace screencapture::packet
