// AUTH, CONFIG and phone names straight from an untrusted peer.
#include <cstdint>
#include <span>

#include "orvella/protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvella::protocol;
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const Auth auth = parse_auth(bytes);
    if (auth.name.empty()) __builtin_trap();
  } catch (const ProtocolError&) {
  }
  try {
    const Config cfg = parse_config(bytes);
    if (cfg.width < 1 || cfg.width > MAX_DIM || cfg.orientation > 3) __builtin_trap();
  } catch (const ProtocolError&) {
  }
  const std::string name = clean_name(std::string_view(reinterpret_cast<const char*>(data), size));
  // The result is valid UTF-8 of at most 64 code points and never empty.
  if (name.empty()) __builtin_trap();
  std::size_t code_points = 0;
  for (unsigned char c : name) code_points += (c & 0xC0) != 0x80;
  if (code_points > MAX_NAME) __builtin_trap();
  // Cleaning again changes nothing but a trailing space that the 64-character cut exposed.
  if (clean_name(name) != name.substr(0, name.find_last_not_of(' ') + 1)) __builtin_trap();
  return 0;
}
