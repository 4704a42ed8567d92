#pragma once

// The command line of ovl1-phone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvella/protocol/messages.h"
#include "tools/ovl1-phone/synth.h"

namespace orvella::phone {

inline constexpr int DEFAULT_PORT = 7000;

struct Size {
  int width = 0;
  int height = 0;
};

// A message sent instead of CONFIG as the first session message, or injected into a stream.
struct FirstMessage {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

struct Options {
  // Pairing: a link, or a data folder with a port.
  std::optional<std::string> link;
  std::optional<std::string> data_dir;
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> source;  // local address to connect from
  std::string name = "ovl1-phone";

  // Stream.
  std::optional<std::string> input;  // Annex-B file
  std::optional<Size> size;
  Look look = Look::bands;  // of the synthetic picture
  int fps = 30;
  double seconds = 5.0;
  int bitrate_kbps = 2000;
  std::optional<int> gop;  // default: two seconds of frames
  int orientation = 0;
  double rotate_every = 0;  // seconds; 0 = never
  // The orientations --rotate-every steps through, over and over; empty: the next code each
  // time (0, 1, 2, 3, 0, ...).
  std::vector<int> turns;
  std::optional<double> resize_at;
  Size resize_to;
  double ping_every = 0;  // seconds; 0 = never
  bool bye = true;

  // Faults.
  bool wrong_key = false;
  double slow_auth = 0;  // seconds to wait before AUTH
  bool oversize_header = false;
  std::optional<FirstMessage> first;
  struct Injection {
    double at;  // seconds into the stream
    FirstMessage message;
  };
  std::vector<Injection> injections;
  bool silent_after_config = false;
  double flood_rate = 0;  // bytes per second of filler AUs; 0 = no flood

  // Connection flood: plain TCP connections, no TLS.
  int connect_flood = 0;
  double connect_rate = 200;  // per second
  double hold = 0;            // seconds each stays open, sending nothing
  bool garbage = false;       // each sends bytes that are no TLS

  // Hard bound on the whole run; 0 = worked out from the rest.
  double max_seconds = 0;

  bool help = false;
};

// Throws std::invalid_argument with a text for the user.
Options parse_options(const std::vector<std::string>& args);

// "1170x2532" (both at least 1).
Size parse_size(const std::string& text);

// "ping", "orient:02", "bye", "au", "config:..." or a number ("0x15", "21"), with an optional
// ":HEX" payload.
FirstMessage parse_first_message(const std::string& text);

// "1,0,2,0": orientation codes 0..3, at least one.
std::vector<int> parse_turns(const std::string& text);

// The bound on the run the options imply when --max-seconds is not given.
double run_bound(const Options& o);

extern const char* const USAGE;

}  // namespace orvella::phone
