#pragma once

#include <chrono>
#include <functional>

namespace orvella {

// Every time limit in the program is measured on the monotonic clock. Components that
// wait take the clock as a function so tests can drive time instead of sleeping.
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Seconds = std::chrono::duration<double>;
using ClockFn = std::function<MonoTime()>;

inline MonoTime mono_now() {
  return MonoClock::now();
}

// A limit in seconds as the clock's own duration, to add to a MonoTime.
inline MonoClock::duration ticks(Seconds s) {
  return std::chrono::duration_cast<MonoClock::duration>(s);
}

}  // namespace orvella
