#include "orvella/receiver/stream_stats.h"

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

void StreamStats::reset() {
  for (Counter* c : {&connections, &authenticated, &auth_failures, &rejected, &bytes_in, &aus,
                     &aus_dropped, &frames}) {
    c->store(0);
  }
  std::lock_guard lock(_texts_lock);
  _last_peer.clear();
  _last_phone.clear();
  _last_error.clear();
  _last_rejected.clear();
}

StreamStats::Snapshot StreamStats::snapshot() const {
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
             {}};
  std::lock_guard lock(_texts_lock);
  s.last_peer = _last_peer;
  s.last_phone = _last_phone;
  s.last_error = _last_error;
  s.last_rejected = _last_rejected;
  return s;
}

}  // namespace orvella::receiver
