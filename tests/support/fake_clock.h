#pragma once

#include <atomic>
#include <memory>

#include "orvella/base/clock.h"

namespace orvella::testing_support {

// A monotonic clock that moves only when a test says so. Copies of fn() share the time.
class FakeClock {
 public:
  MonoTime now() const { return *_now; }
  void advance(Seconds d) { *_now += std::chrono::duration_cast<MonoClock::duration>(d); }
  ClockFn fn() const {
    return [now = _now] { return *now; };
  }

 private:
  std::shared_ptr<MonoTime> _now = std::make_shared<MonoTime>(std::chrono::hours(1000));
};

// Real monotonic time plus an offset the test can push forward, so a deadline or a back-off
// can be passed without waiting for it. Safe to read from any thread.
class OffsetClock {
 public:
  void advance(Seconds d) {
    *_offset += std::chrono::duration_cast<MonoClock::duration>(d).count();
  }
  ClockFn fn() const {
    return [offset = _offset] { return mono_now() + MonoClock::duration(offset->load()); };
  }

 private:
  std::shared_ptr<std::atomic<MonoClock::rep>> _offset =
      std::make_shared<std::atomic<MonoClock::rep>>(0);
};

}  // namespace orvella::testing_support
