#pragma once

// OVL1, the framed protocol in which the phone app streams its screen to the PC inside one
// TLS 1.3 connection. Every message in both directions is one frame:
//
//   0      1               5
//   +------+---------------+--------------------+
//   | type | length (BE32) | payload (length B) |
//   +------+---------------+--------------------+
//
// Integrity and confidentiality come from TLS, so a frame has no checksum or magic of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvella/base/clock.h"

namespace orvella::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view MAGIC = "OVL1";
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t MAX_FRAME = 4194304;  // a payload of exactly this size is allowed
inline constexpr int MAX_DIM = 4096;
inline constexpr Seconds HANDSHAKE_DEADLINE{5.0};
inline constexpr Seconds IDLE_TIMEOUT{10.0};
inline constexpr Seconds KEEPALIVE_INTERVAL{2.0};
inline constexpr std::size_t NONCE_LEN = 32;
inline constexpr std::size_t PHONE_ID_LEN = 16;
inline constexpr std::size_t MAC_LEN = 32;
inline constexpr std::size_t FP_LEN = 32;
inline constexpr std::size_t K_LEN = 32;
inline constexpr std::size_t MAX_NAME = 64;
inline constexpr std::size_t AUTH_MIN = NONCE_LEN + PHONE_ID_LEN + MAC_LEN;
inline constexpr std::size_t AUTH_MAX = AUTH_MIN + MAX_NAME;
inline constexpr std::size_t HEADER_LEN = 5;

inline constexpr std::uint8_t T_HELLO = 0x01;   // PC: MAGIC, VERSION, server nonce
inline constexpr std::uint8_t T_AUTH = 0x02;    // phone: nonce, phone_id, MAC, name
inline constexpr std::uint8_t T_OK = 0x03;      // PC: PC MAC
inline constexpr std::uint8_t T_CONFIG = 0x10;  // phone: w, h (BE16), fps, orientation
inline constexpr std::uint8_t T_AU = 0x11;      // phone: one Annex-B access unit
inline constexpr std::uint8_t T_PING = 0x12;    // both: empty
inline constexpr std::uint8_t T_ORIENT = 0x13;  // phone: orientation
inline constexpr std::uint8_t T_BYE = 0x14;     // phone: not inspected

// The fixed prefixes of the two MAC messages; the phone app uses the same bytes. Different
// labels per direction stop a MAC from one direction being replayed as the other.
inline constexpr std::string_view CLIENT_LABEL = "OVLcli";
inline constexpr std::string_view SERVER_LABEL = "OVLsrv";
static_assert(CLIENT_LABEL.size() == 6 && SERVER_LABEL.size() == 6);

using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using PhoneId = std::array<std::uint8_t, PHONE_ID_LEN>;
using Mac = std::array<std::uint8_t, MAC_LEN>;

// The peer broke OVL1; the connection must be closed.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The handshake deadline passed ("handshake deadline") or the session went silent ("idle").
class IdleTimeout : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// The server is stopping or another thread aborted the connection. Not the peer's fault.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped") {}
};

// The connection itself failed: "peer closed", a reset, a TLS failure, a send timeout.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Auth {
  Nonce phone_nonce{};
  PhoneId phone_id{};
  Mac mac{};
  std::string name;  // cleaned, UTF-8
};

struct Config {
  int width = 0;
  int height = 0;
  int fps = 0;
  int orientation = 0;  // 0 upright, 1 landscape left, 2 landscape right, 3 upside down
};

// Header plus payload. Throws std::invalid_argument("frame too large") above MAX_FRAME:
// that is the caller's fault, not the peer's.
Bytes encode_frame(std::uint8_t ftype, ByteView payload = {});
Bytes hello_payload(ByteView server_nonce);
Auth parse_auth(ByteView payload);
Config parse_config(ByteView payload);
// Orientation byte as the phone sent it, values above 3 read as upright.
int parse_orientation(std::uint8_t value);

// Keeps printable characters and ASCII spaces, trims, cuts to MAX_NAME code points and
// falls back to "iPhone". Input is UTF-8; invalid sequences become U+FFFD.
std::string clean_name(std::string_view utf8);
// The same cleaning without the fallback: empty when nothing printable is left. For names
// that have a default of their own, such as the PC's.
std::string clean_text(std::string_view utf8);

Mac mac_client(ByteView k, ByteView server_nonce, ByteView phone_nonce, ByteView fp,
               ByteView phone_id);
Mac mac_server(ByteView k, ByteView server_nonce, ByteView phone_nonce, ByteView fp,
               ByteView phone_id);

}  // namespace orvella::protocol
