#pragma once

// A PulseAudio server of the test's own, with one null output ("orvella_test", 48 kHz stereo)
// as its default and nothing else: no sound card, no session bus. Its runtime folder and
// socket live in a temporary folder removed with it. SinkMonitor records what reaches the null
// output, through its monitor source, with the time each sample played on this process's
// monotonic clock.
//
// Qt's PulseAudio backend connects to one server per process, at its first use: make the
// server and call use_in_this_process() before anything plays.

#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/sys/process.h"
#include "tests/support/temp_dir.h"

namespace orvella::testing_support {

inline constexpr const char* TEST_SINK = "orvella_test";

class SoundServer {
 public:
  // Starts the server and waits until it answers (at most 10 s); throws std::runtime_error
  // when it does not.
  SoundServer();
  // Ends the server (SIGTERM, then SIGKILL after 2 s) and removes its folder.
  ~SoundServer();

  // PULSE_SERVER's value for clients: "unix:<socket>".
  const std::string& address() const { return _address; }
  // Sets PULSE_SERVER in this process's environment.
  void use_in_this_process() const;
  // Removes the null output, as when a USB headset is pulled out, and adds it back.
  void remove_sink();
  void add_sink();

 private:
  void _pactl(const std::vector<std::string>& args);

  TempDir _dir{"orvella-sound"};
  std::string _address;
  std::shared_ptr<sys::ChildProcess> _server;
};

// Records the test sink's monitor (left channel) from construction to destruction.
class SinkMonitor {
 public:
  struct Recording {
    std::vector<std::int16_t> left;  // 48 kHz
    MonoTime start;                  // when left[0] played
  };

  // Throws std::runtime_error when the server cannot be reached.
  explicit SinkMonitor(const SoundServer& server);
  ~SinkMonitor();

  // What played from `from` on (all of it when `from` is before the recording began).
  Recording since(MonoTime from) const;
  // Root mean square of `samples`, and the frequency with most energy among `candidates`
  // (Goertzel filters).
  static double rms(const std::vector<std::int16_t>& samples);
  static double strongest(const std::vector<std::int16_t>& samples,
                          const std::vector<double>& candidates);

 private:
  void _run();

  std::unique_ptr<pa_simple, void (*)(pa_simple*)> _stream;
  std::atomic<bool> _stop{false};
  mutable std::mutex _lock;
  std::vector<std::int16_t> _left;  // guarded by _lock
  // Guarded by _lock: for each read, when its sample 0 played by that read's reckoning (the
  // read's time less the stream's latency, less the samples before its last one), in
  // seconds of the monotonic clock; their median is the recording's start.
  std::vector<double> _origins;
  std::thread _thread;
};

}  // namespace orvella::testing_support
