#pragma once

// The device's side of the screen-capture protocol, one per claimed QuickTime interface:
// ping, CWPA, AFMT, CVRP (with a real format description), CLOK, TIME, OG, notices, then one
// FEED of real H.264 per NEED with EAT audio and SKEW/TIME requests in between; after HPA0
// and HPD0 a STOP request and the RELS notices. Every reply is checked (length, rply,
// correlation id, clock reference) and each violation is written to the transcript. The
// scenario's "session" object sets pacing ("fps"; "release_delay_ms", how late each release
// notice comes) and misbehaviour; with a "burst" object in it the
// device instead sends that many numbered messages at once (burstMessage in wire.h) and waits
// to be released, for tests of the transport alone.
//
// The sound and clock fields of the scenario ("audio", "clock_ppm") are described in bus.h.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bus.h"
#include "h264.h"

namespace fakeusb {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<SimDevice> device);

  void begin();
  // The device left the bus or the host released the interface: the script ends.
  void stop();
  // A bulk OUT message from the host, in the order sent.
  void hostMessage(std::shared_ptr<const Bytes> message);

  // The transcript line for a host message.
  static nlohmann::json describeHostMessage(const std::string& dev, const Bytes& message);

 private:
  struct Expect {
    std::string what;
    std::size_t length;
    std::optional<std::uint64_t> clockRef;
  };

  void run();
  void script();
  // Handles host messages until pred holds; false when stopped or after the limit.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit);
  void handle(const Bytes& message);
  void violation(const std::string& what);
  void send(Bytes message, std::size_t splitAt = 0);
  std::uint64_t sendSync(const std::string& type, std::uint64_t clockRef, const Bytes& payload,
                         Expect expect);
  Bytes feed(std::size_t index, const H264Source& video, const Bytes& sample, bool withFormat);
  Bytes eat();
  int misbehaviourAt(const char* key) const;
  // The host time at which the device's clock reads that many seconds since streaming began.
  Clock::time_point hostTimeOf(double deviceSeconds) const;
  bool markedPicture(std::uint64_t index) const;
  // The real-time sound: a thread of its own from the start of streaming until stopAudio.
  void startAudio();
  void stopAudio();
  void audioLoop();
  Bytes soundBuffer(std::uint64_t index, std::uint64_t firstFrame, std::uint32_t frames);

  std::shared_ptr<SimDevice> _device;
  nlohmann::json _config;
  std::shared_ptr<const H264Source> _video;
  Clock::time_point _start;

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::shared_ptr<const Bytes>> _inbox;  // guarded by _mutex
  bool _stopped = false;                            // guarded by _mutex

  // Script thread only.
  std::map<std::uint64_t, Expect> _pending;  // sent sync requests by correlation id
  std::uint64_t _nextCorrelation = 0x1000;
  int _pingReplies = 0;
  int _hpd1 = 0;
  int _hpa1 = 0;
  int _hpa0 = 0;
  int _hpd0 = 0;
  std::uint64_t _needs = 0;
  std::uint64_t _feedsSent = 0;
  std::atomic<std::uint64_t> _eatsSent{0};  // also written by the sound thread
  std::uint64_t _audioFrames = 0;
  std::uint64_t _lastHostTime = 0;
  std::uint64_t _hostClockRef = 0;
  bool _cvrpSent = false;

  // Set before the sound thread starts, then only read.
  double _ppm = 0;
  int _fpsNominal = 60;                       // pictures per second of the device's clock
  Clock::time_point _streamStart;             // the device's clock reads 0 here
  std::shared_ptr<const H264Source> _marker;  // the white picture; none without beeps
  std::thread _audioThread;                   // started and joined by the script thread
  bool _audioStop = false;                    // guarded by _mutex
  // Written by the sound thread; read by the script thread once it has joined it.
  std::uint64_t _goodAudioFrames = 0;
  std::uint64_t _badAudioBuffers = 0;
};

}  // namespace fakeusb
