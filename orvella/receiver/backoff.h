#pragma once

// Per-address back-off for pairing attempts: after a failed handshake an address gets at most
// one admitted attempt per `min_interval`, and its `max_failures`-th failure bans it for
// `ban_seconds`. Failures never fade; only a success, the end of a ban or pruning clears them.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvella/base/clock.h"

namespace orvella::receiver {

class Backoff {
 public:
  struct Settings {
    Seconds min_interval{1.0};
    int max_failures = 20;
    Seconds ban_seconds{600.0};
  };
  // Above this many records, `fail` first drops every record not under a ban, so a flood of
  // addresses cannot grow the table without bound.
  static constexpr std::size_t PRUNE_ABOVE = 4096;

  explicit Backoff(ClockFn clock = mono_now) : Backoff(std::move(clock), Settings{}) {}
  Backoff(ClockFn clock, Settings settings) : _clock(std::move(clock)), _settings(settings) {}

  // Whether `ip` may start a handshake now; an allowed attempt becomes its last attempt.
  bool allow(const std::string& ip) { return allow(ip, _clock()); }
  bool allow(const std::string& ip, MonoTime now);
  void fail(const std::string& ip) { fail(ip, _clock()); }
  void fail(const std::string& ip, MonoTime now);
  void success(const std::string& ip);

  std::size_t size() const;
  const Settings& settings() const { return _settings; }

 private:
  struct Record {
    int failures = 0;
    MonoTime last_attempt;
    std::optional<MonoTime> banned_until;
  };

  const ClockFn _clock;
  const Settings _settings;
  mutable std::mutex _lock;
  std::unordered_map<std::string, Record> _records;  // guarded by _lock
};

}  // namespace orvella::receiver
