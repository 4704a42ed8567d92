#pragma once

// A queue without buffer for empty values, as the capture session uses it for stop requests
// and for the device's release notices. A sender normally waits until its value is taken
// (rendezvous); Post() leaves a value waiting on the sender's behalf without blocking, which
// is what the stop action and the reader thread need. Values are taken in the order put.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace screencapture {

class Channel {
 public:
  // Puts one value and waits until it is taken (true) or the channel is closed (false).
  bool Send() {
    std::unique_lock lock(_mutex);
    if (_closed) return false;
    std::uint64_t ticket = _put++;
    _cv.notify_all();
    _cv.wait(lock, [&] { return _taken > ticket || _closed; });
    return _taken > ticket;
  }

  // Puts one value without waiting for it to be taken.
  void Post() {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    ++_put;
    _cv.notify_all();
  }

  // Like Post, but adds nothing when a value is already waiting to be taken.
  void PostIfNoneWaiting() {
    std::lock_guard lock(_mutex);
    if (_closed || _put > _taken) return;
    ++_put;
    _cv.notify_all();
  }

  // Takes one value, waiting as long as it takes; false only when the channel was closed.
  bool Receive() {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return _put > _taken || _closed; });
    return takeLocked();
  }

  // Takes one value if one is put within the timeout.
  bool ReceiveFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(_mutex);
    _cv.wait_for(lock, timeout, [&] { return _put > _taken || _closed; });
    return takeLocked();
  }

  // Nothing will be taken any more: senders that wait return at once, and later values are
  // dropped instead of blocking their senders for ever.
  void Close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _cv.notify_all();
  }

 private:
  bool takeLocked() {
    if (_put <= _taken || _closed) return false;
    ++_taken;
    _cv.notify_all();
    return true;
  }

  std::mutex _mutex;
  std::condition_variable _cv;  // any change of the three fields below
  std::uint64_t _put = 0;       // guarded by _mutex: values put so far
  std::uint64_t _taken = 0;     // guarded by _mutex: values taken so far
  bool _closed = false;         // guarded by _mutex
};

}  // namespace screencapture
