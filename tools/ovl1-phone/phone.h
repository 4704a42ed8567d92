#pragma once

// The phone's side of one OVL1 connection: TLS 1.3 with the PC's certificate pinned by its
// fingerprint, HELLO / AUTH / OK with both MACs checked, then the session script (CONFIG,
// paced access units, ORIENT, PING, a resize, BYE) or one of the fault scripts. Everything
// the PC sends after OK is read and counted; only PING is expected.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "orvella/base/clock.h"
#include "tools/ovl1-phone/options.h"
#include "tools/ovl1-phone/pairing_link.h"

namespace orvella::phone {

struct Summary {
  bool ok = false;
  std::string error;              // empty when ok
  std::string phase = "connect";  // where the run ended: connect, tls, hello, auth, session, done
  bool fingerprint_ok = false;
  bool server_mac_ok = false;
  bool authenticated = false;
  bool closed_by_pc = false;  // the PC closed before the script was done
  // Bytes of OVL1 that came back after AUTH before OK or the close: 0 for a refused phone.
  std::int64_t bytes_after_auth = 0;

  int width = 0, height = 0, fps = 0, orientation = 0;
  int resized_width = 0, resized_height = 0;

  struct Sent {
    // Session frames only, each counted with its 5 header bytes, as the PC counts bytes_in.
    std::int64_t frames = 0, bytes = 0;
    std::int64_t configs = 0, aus = 0, au_bytes = 0, idr_aus = 0, orients = 0, pings = 0, byes = 0;
  } sent;
  struct Received {
    std::int64_t pings = 0, other_frames = 0;
  } received;

  double duration_s = 0;

  nlohmann::json to_json() const;
};

// Runs the whole script against the PC in `pairing`, never past `deadline`. Failures end up in
// the summary, never as exceptions.
Summary run_phone(const Options& options, const PairingInfo& pairing, MonoTime deadline);

}  // namespace orvella::phone
