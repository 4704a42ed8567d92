#pragma once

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

}  // namespace orvella::testing_support
