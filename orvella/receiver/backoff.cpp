/*
 * Keeps one record per address that has failed, all under one mutex. Callers ask allow before a
 * handshake and report fail or success afterwards. Addresses with no record are always allowed.
 */
#include "orvella/receiver/backoff.h"

#include <iterator>

namespace orvella::receiver {

bool Backoff::allow(const std::string& ip, MonoTime now) {
  std::lock_guard lock(_lock);
  const auto it = _records.find(ip);
  if (it == _records.end()) return true;
  Record& r = it->second;
  if (r.banned_until) {
    if (*r.banned_until > now) return false;
    _records.erase(it);  // the ban is over: a fresh start
    return true;
  }
  // With min_interval at 1 s, an attempt 0.4 s after the last allowed one is refused and does not
  // move last_attempt.
  if (now - r.last_attempt < ticks(_settings.min_interval)) return false;
  r.last_attempt = now;
  return true;
}

void Backoff::fail(const std::string& ip, MonoTime now) {
  std::lock_guard lock(_lock);
  // Pruning also removes records whose ban has ended.
  if (_records.size() > PRUNE_ABOVE) {
    for (auto it = _records.begin(); it != _records.end();) {
      const bool banned = it->second.banned_until && *it->second.banned_until > now;
      it = banned ? std::next(it) : _records.erase(it);
    }
  }
  Record& r = _records[ip];
  ++r.failures;
  r.last_attempt = now;
  // With max_failures at 20, the 20th failure bans the address; any later failure sets a new ban
  // starting from now.
  if (r.failures >= _settings.max_failures) r.banned_until = now + ticks(_settings.ban_seconds);
}

void Backoff::success(const std::string& ip) {
  std::lock_guard lock(_lock);
  _records.erase(ip);
}

std::size_t Backoff::size() const {
  std::lock_guard lock(_lock);
  return _records.size();
}

}  // namespace orvella::receiver
