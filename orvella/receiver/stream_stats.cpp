/*
 * Implements the StreamStats text accessors, reset, snapshot and probe list. Every text is read
 * and written under _texts_lock, and each getter hands back a copy. The counters are atomics that
 * are loaded and stored without that lock. Probe ports live in their own vector under
 * _probes_lock, so a probe check does not contend with text updates.
 */
#include "orvella/receiver/stream_stats.h"

#include <algorithm>
#include <utility>

namespace orvella::receiver {

std::string StreamStats::last_peer() const {
  std::lock_guard lock(_texts_lock);
  return _last_peer;
}

std::string StreamStats::last_phone() const {
  std::lock_guard lock(_texts_lock);
  return _last_phone;
}

std::string StreamStats::last_error() const {
  std::lock_guard lock(_texts_lock);
  return _last_error;
}

std::string StreamStats::last_rejected() const {
  std::lock_guard lock(_texts_lock);
  return _last_rejected;
}

std::string StreamStats::last_refusal() const {
  std::lock_guard lock(_texts_lock);
  return _last_refusal;
}

void StreamStats::set_last_peer(std::string text) {
  std::lock_guard lock(_texts_lock);
  _last_peer = std::move(text);
}

void StreamStats::set_last_phone(std::string text) {
  std::lock_guard lock(_texts_lock);
  _last_phone = std::move(text);
}

void StreamStats::set_last_error(std::string text) {
  std::lock_guard lock(_texts_lock);
  _last_error = std::move(text);
}

void StreamStats::set_last_rejected(std::string text) {
  std::lock_guard lock(_texts_lock);
  _last_rejected = std::move(text);
}

void StreamStats::set_last_refusal(std::string text) {
  std::lock_guard lock(_texts_lock);
  _last_refusal = std::move(text);
}

// Both fields change under one lock, so a snapshot never pairs one phone with another phone's
// address.
void StreamStats::set_current(std::string phone, std::string peer) {
  std::lock_guard lock(_texts_lock);
  _current_phone = std::move(phone);
  _current_peer = std::move(peer);
}

void StreamStats::clear_current() {
  std::lock_guard lock(_texts_lock);
  _current_phone.clear();
  _current_peer.clear();
}

// The counters are zeroed before the lock is taken, so a reader may briefly see zero counters next
// to the old texts.
void StreamStats::reset() {
  for (Counter* c : {&connections, &authenticated, &auth_failures, &rejected, &bytes_in, &aus,
                     &aus_dropped, &frames}) {
    c->store(0);
  }
  decoder_sandbox.store(-1);
  std::lock_guard lock(_texts_lock);
  _last_peer.clear();
  _last_phone.clear();
  _last_error.clear();
  _last_rejected.clear();
  _last_refusal.clear();
  _current_phone.clear();
  _current_peer.clear();
}

StreamStats::Snapshot StreamStats::snapshot() const {
  // The counters are loaded one at a time with no lock. The seven empty braces fill the string
  // members, which are copied below under the lock.
  Snapshot s{connections.load(),
             authenticated.load(),
             auth_failures.load(),
             rejected.load(),
             bytes_in.load(),
             aus.load(),
             aus_dropped.load(),
             frames.load(),
             {},
             {},
             {},
             {},
             {},
             {},
             {}};
  s.decoder_sandbox = decoder_sandbox.load();
  // All seven texts are copied under one lock, so they agree with each other, though not
  // necessarily with the counters.
  std::lock_guard lock(_texts_lock);
  s.last_peer = _last_peer;
  s.last_phone = _last_phone;
  s.last_error = _last_error;
  s.last_rejected = _last_rejected;
  s.last_refusal = _last_refusal;
  s.current_phone = _current_phone;
  s.current_peer = _current_peer;
  return s;
}

void StreamStats::add_probe(int local_port) {
  std::lock_guard lock(_probes_lock);
  // Duplicates are kept, so the same port added twice takes two removals.
  _probes.push_back(local_port);
}

void StreamStats::remove_probe(int local_port) {
  std::lock_guard lock(_probes_lock);
  // Only the first match is erased; a port that is not in the list is ignored.
  const auto it = std::find(_probes.begin(), _probes.end(), local_port);
  if (it != _probes.end()) _probes.erase(it);
}

bool StreamStats::is_probe(std::string_view peer_ip, int peer_port) const {
  // The check connects from 127.0.0.1 only, and no other socket can hold its bound port.
  if (peer_ip != "127.0.0.1") return false;
  std::lock_guard lock(_probes_lock);
  return std::find(_probes.begin(), _probes.end(), peer_port) != _probes.end();
}

}  // namespace orvella::receiver
