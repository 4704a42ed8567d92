/*
 * Simulates the phone's side of a capture session on the simulated bus: a detached thread runs
 * script(), which pings, negotiates the streams with sync requests, sends FEEDs of H.264 access
 * units as the host's NEEDs ask for them, and closes with the stop and release notices. Host
 * messages are queued by hostMessage under _mutex and handled only on the script thread, inside
 * waitFor, where handle checks each against the protocol and writes any breach to the transcript.
 * Replies are matched by correlation id to the expectations sendSync stored. With an "audio"
 * object a second thread sends timed sound buffers, and stopAudio must end it before the release
 * notices.
 */
#include "session.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

namespace fakeusb {

namespace {

using namespace std::chrono_literals;

// Clock references the device gives its audio and video streams; handle checks that host notices
// echo them, and several expected replies carry values offset from them.
constexpr std::uint64_t AudioDeviceClock = 0x11A2B3C4D5;
constexpr std::uint64_t VideoDeviceClock = 0x22B3C4D5E6;
// Clock reference of the cwpa, cvrp and HPD messages, which handle requires to be exactly 1.
constexpr std::uint64_t EmptyCFType = 1;
// How long each step waits for its reply before the script reports it unanswered and ends.
constexpr auto ReplyLimit = 5s;

// Returns null when the config names no "h264" file. cache[path] inserts a null entry first, so a
// load that throws leaves it null and the next call for that path tries again; width and height
// default to 0.
std::shared_ptr<const H264Source> loadVideo(const nlohmann::json& config) {
  // Loaded once per process: activation and streaming may run several sessions.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const H264Source>> cache;
  std::string path = config.value("h264", "");
  if (path.empty()) return nullptr;
  std::lock_guard lock(mutex);
  auto& entry = cache[path];
  if (!entry) {
    entry = std::make_shared<const H264Source>(
        loadAnnexB(path, config.value("width", 0), config.value("height", 0)));
  }
  return entry;
}

// Writes a "keyv" atom holding an "idxk" atom with the 16-bit key, then whatever value writes;
// each begin offset is closed by end in reverse order so the atoms nest.
void indexEntry(Writer& w, std::uint16_t key, const std::function<void(Writer&)>& value) {
  std::size_t entry = w.begin("keyv");
  std::size_t k = w.begin("idxk");
  w.u16(key);
  w.end(k);
  value(w);
  w.end(entry);
}

// Same as indexEntry, with a text key in a "strk" atom.
void stringEntry(Writer& w, std::string_view key, const std::function<void(Writer&)>& value) {
  std::size_t entry = w.begin("keyv");
  std::size_t k = w.begin("strk");
  w.text(key);
  w.end(k);
  value(w);
  w.end(entry);
}

void boolValue(Writer& w, bool v) {
  std::size_t r = w.begin("bulv");
  w.u8(v ? 1 : 0);
  w.end(r);
}

// Fixed description, in soundFormat's field order: 48 kHz lpcm, flags 12, 4 bytes per packet, 1
// frame per packet, 4 bytes per frame, 2 channels, 16 bits. It equals what soundFormat writes for
// the default s16 stereo interleaved little-endian format (flags 8|4, 2 bytes × 2 channels).
void asbd(Writer& w) {
  w.f64(48000.0).code("lpcm").u32(12).u32(4).u32(1).u32(4).u32(2).u32(16).u32(0);
}

// The samples an "audio" object asks for.
struct SampleFormat {
  int bytes = 2;  // per channel
  bool isFloat = false;
  bool isSigned = true;
  int channels = 2;
  bool bigEndian = false;
  // Each channel's samples are grouped in one block of the buffer instead of alternating frame by
  // frame; see the offsets in soundBuffer.
  bool nonInterleaved = false;
};

// Throws for a format name outside the six listed; channels is taken as given, defaulting to 2.
SampleFormat sampleFormat(const nlohmann::json& audio) {
  SampleFormat f;
  const std::string name = audio.value("format", "s16");
  if (name == "u8") {
    f.bytes = 1;
    f.isSigned = false;
  } else if (name == "s16") {
    f.bytes = 2;
  } else if (name == "s24") {
    f.bytes = 3;
  } else if (name == "s32") {
    f.bytes = 4;
  } else if (name == "f32") {
    f.bytes = 4;
    f.isFloat = true;
  } else if (name == "f64") {
    f.bytes = 8;
    f.isFloat = true;
  } else {
    throw std::runtime_error("unknown audio format " + name);
  }
  f.channels = audio.value("channels", 2);
  f.bigEndian = audio.value("big_endian", false);
  f.nonInterleaved = audio.value("non_interleaved", false);
  return f;
}

// The AudioStreamBasicDescription of an "audio" object: linear PCM as asked, or with
// "afmt": "unplayable" the shape of AAC, which the host cannot play.
void soundFormat(Writer& w, const nlohmann::json& audio) {
  if (audio.value("afmt", "lpcm") == "unplayable") {
    // AAC shape: 1024 frames per packet, 2 channels, all byte counts zero.
    w.f64(48000.0).code("aac ").u32(0).u32(0).u32(1024).u32(0).u32(2).u32(0).u32(0);
    return;
  }
  const SampleFormat f = sampleFormat(audio);
  // Flag bits as used here: float 1, big-endian 2, signed integer 4, packed 8, non-interleaved 32.
  // For example f32 stereo gives 8|1 = 9 with 8 bytes per frame; s16 gives 8|4 = 12.
  std::uint32_t flags = 8;  // packed
  if (f.isFloat) flags |= 1;
  if (f.isSigned && !f.isFloat) flags |= 4;
  if (f.bigEndian) flags |= 2;
  if (f.nonInterleaved) flags |= 32;
  // With non-interleaved samples a frame counts one channel's bytes: s24 with 3 channels gives 9
  // interleaved, 3 non-interleaved.
  const std::uint32_t frameBytes = std::uint32_t(f.bytes * (f.nonInterleaved ? 1 : f.channels));
  w.f64(48000.0).code("lpcm").u32(flags).u32(frameBytes).u32(1).u32(frameBytes);
  w.u32(std::uint32_t(f.channels)).u32(std::uint32_t(8 * f.bytes)).u32(0);
}

// One sample of value v (-1 to 1) in the format's bytes.
void putSample(std::uint8_t* p, const SampleFormat& f, double v) {
  // Integers are scaled by the largest positive value and rounded with lrint: s16 full scale is
  // 32767, so v = -1 gives -32767. Unsigned formats add the midpoint, so u8 with v = -1 gives -127
  // + 128 = 1. The two's-complement low bytes are then written least significant first, reversed
  // for big-endian.
  std::uint64_t bits;
  if (f.isFloat && f.bytes == 4) {
    float x = float(v);
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    bits = b;
  } else if (f.isFloat) {
    std::memcpy(&bits, &v, 8);
  } else {
    const double full = double((std::uint64_t(1) << (8 * f.bytes - 1)) - 1);
    auto value = std::int64_t(std::lrint(v * full));
    bits = std::uint64_t(value);
    if (!f.isSigned) bits += std::uint64_t(1) << (8 * f.bytes - 1);
  }
  for (int i = 0; i < f.bytes; ++i) {
    p[f.bigEndian ? f.bytes - 1 - i : i] = std::uint8_t(bits >> (8 * i));
  }
}

// Nests a "fdsc" atom: media "vide", width and height in "vdim", codec "avc1", and an "extn" with
// index entry 49 (a dictionary whose entry 105 holds the avcC record) and entry 52 (the text
// "H.264").
void videoFormat(Writer& w, const H264Source& video) {
  std::size_t f = w.begin("fdsc");
  std::size_t m = w.begin("mdia");
  w.code("vide");
  w.end(m);
  std::size_t v = w.begin("vdim");
  w.u32(std::uint32_t(video.width)).u32(std::uint32_t(video.height));
  w.end(v);
  std::size_t c = w.begin("codc");
  w.code("avc1");
  w.end(c);
  std::size_t e = w.begin("extn");
  indexEntry(w, 49, [&](Writer& x) {
    std::size_t d = x.begin("dict");
    indexEntry(x, 105, [&](Writer& y) {
      std::size_t r = y.begin("datv");
      y.raw(video.avcC);
      y.end(r);
    });
    x.end(d);
  });
  indexEntry(w, 52, [](Writer& x) {
    std::size_t r = x.begin("strv");
    x.text("H.264");
    x.end(r);
  });
  w.end(e);
  w.end(f);
}

// Returns a pointer into a per-thread buffer, which the next call on the same thread overwrites,
// so callers use it at once.
const char* typeName(std::uint32_t code) {
  static thread_local std::string text;
  text = codeText(code);
  return text.c_str();
}

}  // namespace

// _config is read from the device's session config; _start is the origin of the silent EATs'
// sample times.
Session::Session(std::shared_ptr<SimDevice> device)
    : _device(std::move(device)), _config(_device->sessionConfig), _start(Clock::now()) {}

void Session::begin() {
  // The thread holds a shared_ptr to the session, so the detached thread keeps it alive until run
  // returns.
  std::thread([self = shared_from_this()] {
    // Named so that a benchmark can tell the simulated phone's CPU time from usbcap's own.
    pthread_setname_np(pthread_self(), "fake-device");
    self->run();
  }).detach();
}

// Wakes waitFor and the audio thread; waitFor then returns false unless its predicate already
// holds.
void Session::stop() {
  std::lock_guard lock(_mutex);
  _stopped = true;
  _changed.notify_all();
}

// Only queues the message; handle runs later on the script thread, within waitFor.
void Session::hostMessage(std::shared_ptr<const Bytes> message) {
  std::lock_guard lock(_mutex);
  _inbox.push_back(std::move(message));
  _changed.notify_all();
}

// Reads the common header: length at 0 and kind at 4; an asyn carries its clock at 8 and type at
// 16, a rply its correlation id at 8. Shorter messages are described by length alone.
nlohmann::json Session::describeHostMessage(const std::string& dev, const Bytes& m) {
  nlohmann::json event{{"ev", "out"}, {"dev", dev}, {"len", m.size()}};
  if (m.size() < 8) return event;
  std::uint32_t kind = readU32(m.data() + 4);
  if (kind == fourcc("asyn") && m.size() >= 20) {
    event["type"] = codeText(readU32(m.data() + 16));
    event["clock"] = readU64(m.data() + 8);
  } else if (kind == fourcc("rply") && m.size() >= 16) {
    event["type"] = "rply";
    event["corr"] = readU64(m.data() + 8);
  } else {
    event["type"] = codeText(kind);
  }
  return event;
}

void Session::run() {
  // Any exception, such as an unreadable clip or an unknown audio format, ends the script as a
  // violation; audio is still stopped and the session_end summary still written.
  try {
    _video = loadVideo(_config);
    script();
  } catch (const std::exception& e) {
    violation(std::string("device script failed: ") + e.what());
  }
  stopAudio();
  transcript(*_device, {{"ev", "session_end"},
                        {"feeds", _feedsSent},
                        {"needs", _needs},
                        {"eats", _eatsSent.load()},
                        {"audio_frames", _goodAudioFrames},
                        {"audio_bad_buffers", _badAudioBuffers},
                        {"hpa0", _hpa0},
                        {"hpd0", _hpd0}});
}

// Runs on the script thread: queued messages are handled with the lock released so hostMessage can
// keep queuing, and the predicate is tested after each drain.
template <class Pred>
bool Session::waitFor(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(_mutex);
  for (;;) {
    while (!_inbox.empty()) {
      auto message = std::move(_inbox.front());
      _inbox.pop_front();
      lock.unlock();
      handle(*message);
      lock.lock();
    }
    if (pred()) return true;
    if (_stopped) return false;
    // After the deadline, messages that arrived meanwhile are still handled before the final test,
    // since the loop comes back with the deadline already past.
    if (_changed.wait_until(lock, deadline) == std::cv_status::timeout && _inbox.empty()) {
      return pred();
    }
  }
}

void Session::violation(const std::string& what) {
  transcript(*_device, {{"ev", "violation"}, {"what", what}});
}

void Session::send(Bytes message, std::size_t splitAt) {
  queueForHost(_device, std::make_shared<const Bytes>(std::move(message)), splitAt);
}

// Layout: length, "sync", clock reference, type, correlation id, payload. The expectation is
// stored before sending so that handle finds it when the reply arrives; ids count up from
// _nextCorrelation.
std::uint64_t Session::sendSync(const std::string& type, std::uint64_t clockRef,
                                const Bytes& payload, Expect expect) {
  std::uint64_t correlation = _nextCorrelation++;
  Writer w;
  std::size_t m = w.begin("sync");
  w.u64(clockRef).code(type).u64(correlation).raw(payload);
  w.end(m);
  _pending[correlation] = std::move(expect);
  send(std::move(w.bytes));
  return correlation;
}

// Returns -1 when no such misbehaviour is configured; the feed indexes compared with it start at
// 0, so -1 matches none.
int Session::misbehaviourAt(const char* key) const {
  return _config.contains("misbehave") ? _config["misbehave"].value(key, -1) : -1;
}

void Session::handle(const Bytes& m) {
  // The first word of every host message must equal the size of the transfer it came in.
  if (m.size() < 8 || readU32(m.data()) != m.size()) {
    violation("host message length field does not match its transfer");
    return;
  }
  std::uint32_t kind = readU32(m.data() + 4);
  if (kind == fourcc("ping")) {
    // The reply must mirror the ping the script sent: 16 bytes with words 0 and 1. It is counted
    // even when malformed, so the script moves on.
    if (m.size() != 16 || readU32(m.data() + 8) != 0 || readU32(m.data() + 12) != 1) {
      violation("bad ping reply");
    }
    ++_pingReplies;
    return;
  }
  if (kind == fourcc("rply")) {
    // Reply layout: correlation id at 8, a zero word at 16, payload from 20. Only the first
    // failing check is reported, and the type-specific checks run only when length, zero word and
    // clock reference pass.
    if (m.size() < 20) return violation("reply shorter than its header");
    std::uint64_t correlation = readU64(m.data() + 8);
    auto it = _pending.find(correlation);
    if (it == _pending.end()) return violation("reply with unknown correlation id");
    const Expect& expect = it->second;
    if (m.size() != expect.length) {
      violation(expect.what + " reply has " + std::to_string(m.size()) + " bytes, expected " +
                std::to_string(expect.length));
    } else if (readU32(m.data() + 16) != 0) {
      violation(expect.what + " reply without its zero word");
    } else if (expect.clockRef && readU64(m.data() + 20) != *expect.clockRef) {
      violation(expect.what + " reply carries the wrong clock reference");
    } else if (expect.what == "time") {
      std::uint64_t value = readU64(m.data() + 20);
      // A time reply is 44 bytes: the host time at 20, then timescale 1000000000, flags 1 and
      // epoch 0; the time may not go backwards between replies.
      if (readU32(m.data() + 28) != 1000000000 || readU32(m.data() + 32) != 1 ||
          readU64(m.data() + 36) != 0 || value < _lastHostTime) {
        violation("time reply is not a running nanosecond host time");
      }
      _lastHostTime = value;
    } else if (expect.what == "skew") {
      double skew = readF64(m.data() + 20);
      // A skew that is NaN or infinite is logged as null, since JSON has no such numbers.
      transcript(*_device,
                 {{"ev", "skew"},
                  {"value", std::isfinite(skew) ? nlohmann::json(skew) : nlohmann::json()}});
    } else if (expect.what == "clok") {
      // The host's clock reference from this reply is used by the later time, go! and stop
      // requests.
      _hostClockRef = readU64(m.data() + 20);
    } else if (expect.what == "cwpa" && _hpd1 != 2) {
      violation("cwpa reply before both HPD1 messages");
    } else if (expect.what == "cvrp" && _needs != 1) {
      violation("cvrp reply without the first NEED before it");
    }
    // The pending entry goes whether the reply passed or not, so one bad reply yields one
    // violation and the waiting step still sees it answered.
    _pending.erase(it);
    return;
  }
  // An async notice must be an asyn of exactly 219 bytes for HPD1, 337 for HPA1 and 20 for any
  // other type.
  if (kind != fourcc("asyn") || m.size() != (readU32(m.data() + 16) == fourcc("hpd1")   ? 219u
                                             : readU32(m.data() + 16) == fourcc("hpa1") ? 337u
                                                                                        : 20u)) {
    return violation("unexpected host message " + describeHostMessage("", m).dump());
  }
  std::uint64_t clock = readU64(m.data() + 8);
  std::uint32_t type = readU32(m.data() + 16);
  if (type == fourcc("need")) {
    // NEEDs are only valid once cvrp went out; the host may ask at most one FEED ahead, so after 3
    // FEEDs a fifth NEED (5 > 4) is a violation.
    if (!_cvrpSent || clock != VideoDeviceClock) violation("NEED with a wrong clock reference");
    if (++_needs > _feedsSent + 1) violation("more NEEDs than FEEDs");
  } else if (type == fourcc("hpd1")) {
    if (clock != EmptyCFType) violation("HPD1 with a clock reference other than 1");
    ++_hpd1;
  } else if (type == fourcc("hpa1")) {
    if (clock != AudioDeviceClock) violation("HPA1 with a wrong clock reference");
    // HPA1 must follow the two HPD1s; HPD0 in turn must follow HPA0.
    if (_hpd1 < 2) violation("HPA1 before its HPD1s");
    ++_hpa1;
  } else if (type == fourcc("hpa0")) {
    if (clock != AudioDeviceClock) violation("HPA0 with a wrong clock reference");
    ++_hpa0;
  } else if (type == fourcc("hpd0")) {
    if (clock != EmptyCFType) violation("HPD0 with a clock reference other than 1");
    if (_hpa0 == 0) violation("HPD0 before HPA0");
    ++_hpd0;
  } else {
    violation(std::string("unexpected async message ") + typeName(type));
  }
}

Bytes Session::feed(std::size_t index, const H264Source& video, const Bytes& sample,
                    bool withFormat) {
  Writer w;
  w.bytes.reserve(sample.size() + 1024);
  std::size_t m = w.begin("asyn");
  w.u64(VideoDeviceClock).code("feed");
  std::size_t s = w.begin("sbuf");
  if (withFormat) videoFormat(w, video);
  // Picture index presents at index / fps seconds of the device's clock.
  const std::uint32_t scale = std::uint32_t(_fpsNominal) * 1000;
  std::size_t o = w.begin("opts");
  w.time(index * 1000, scale);
  w.end(o);
  std::size_t t = w.begin("stia");
  // Timing info: duration, presentation time, then an all-zero time for decode time.
  w.time(1000, scale).time(index * 1000, scale).time(0, 0, 0);
  w.end(t);
  std::size_t d = w.begin("sdat");
  w.raw(sample);
  // Misbehaviours append bytes inside sdat after the sample while ssiz still gives the sample's
  // size: a zero-length NAL unit, or a length prefix larger than the four bytes after it.
  // _feedsSent is the index of the FEED being built, since it is incremented after this call.
  if (int(_feedsSent) == misbehaviourAt("zero_nal_at")) w.u32(0).u32(0x12345678);
  if (int(_feedsSent) == misbehaviourAt("overrun_nal_at")) w.u8(0).u8(0).u8(0x10).u8(0).u32(7);
  w.end(d);
  std::size_t n = w.begin("nsmp");
  w.u32(1);
  w.end(n);
  std::size_t z = w.begin("ssiz");
  w.u32(std::uint32_t(sample.size()));
  w.end(z);
  std::size_t a = w.begin("satt");
  indexEntry(w, 28, [](Writer& x) {
    std::size_t r = x.begin("nmbv");
    x.u8(3).u32(1);
    x.end(r);
  });
  w.end(a);
  std::size_t y = w.begin("sary");
  std::size_t yd = w.begin("dict");
  indexEntry(w, 4, [](Writer& x) { boolValue(x, false); });
  w.end(yd);
  w.end(y);
  // An unknown atom inside the sample buffer.
  if (int(_feedsSent) == misbehaviourAt("malformed_feed_at")) {
    std::size_t bad = w.begin("abcd");
    w.u32(0);
    w.end(bad);
  }
  w.end(s);
  w.end(m);
  return std::move(w.bytes);
}

// A silent buffer of 1024 stereo 16-bit frames (resize zero-fills the 4096 bytes); only the first
// EAT, while _eatsSent is still 0, carries the format description. The caller counts _eatsSent.
Bytes Session::eat() {
  constexpr std::uint32_t Frames = 1024;
  // Sample times run on the device's audio clock: real time at 48 kHz.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - _start);
  // Wall time since construction at 48 kHz: 0.5 s gives 24000.
  std::uint64_t pts = std::uint64_t(elapsed.count()) * 48000 / 1000000000;
  Writer w;
  std::size_t m = w.begin("asyn");
  w.u64(AudioDeviceClock).code("eat!");
  std::size_t s = w.begin("sbuf");
  if (_eatsSent == 0) {
    std::size_t f = w.begin("fdsc");
    std::size_t md = w.begin("mdia");
    w.code("soun");
    w.end(md);
    std::size_t ab = w.begin("asbd");
    asbd(w);
    w.end(ab);
    w.end(f);
  }
  std::size_t o = w.begin("opts");
  w.time(pts, 48000);
  w.end(o);
  std::size_t d = w.begin("sdat");
  w.bytes.resize(w.bytes.size() + Frames * 4);
  w.end(d);
  std::size_t n = w.begin("nsmp");
  w.u32(Frames);
  w.end(n);
  std::size_t z = w.begin("ssiz");
  w.u32(4);
  w.end(z);
  w.end(s);
  w.end(m);
  _audioFrames += Frames;
  return std::move(w.bytes);
}

Clock::time_point Session::hostTimeOf(double deviceSeconds) const {
  // The device clock runs clock_ppm fast: with 100 ppm, device second 10 falls 10 / 1.0001 ≈ 9.999
  // s after _streamStart.
  const double hostSeconds = deviceSeconds / (1.0 + _ppm * 1e-6);
  return _streamStart +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hostSeconds));
}

bool Session::markedPicture(std::uint64_t index) const {
  // With beep_every 60, pictures 59, 119, 179… are marked, the same pictures whose beeps beepStart
  // in soundBuffer places.
  if (!_marker) return false;
  const std::uint64_t every = _config.at("audio").value("beep_every", 60u);
  return every > 0 && (index + 1) % every == 0;
}

void Session::startAudio() {
  // The thread uses this without ownership; stopAudio joins it, and run always calls stopAudio
  // before returning.
  _audioThread = std::thread([this] {
    pthread_setname_np(pthread_self(), "fake-audio");
    audioLoop();
  });
}

void Session::stopAudio() {
  {
    std::lock_guard lock(_mutex);
    // The flag is set under the mutex so the audio thread's predicate sees it; the join happens
    // after the lock is released, since the thread needs _mutex to leave its wait.
    _audioStop = true;
  }
  _changed.notify_all();
  if (_audioThread.joinable()) _audioThread.join();
}

void Session::audioLoop() {
  const std::uint32_t frames = _config.at("audio").value("frames_per_buffer", 480u);
  if (frames == 0) throw std::runtime_error("frames_per_buffer must be positive");
  std::uint64_t first = 0;
  // Buffer index covers frames first to first + frames - 1: with 480 frames, buffer 0 is due at 10
  // ms of device time, buffer 1 at 20 ms.
  for (std::uint64_t index = 0;; ++index, first += frames) {
    // A buffer leaves the device once its last sample has been captured.
    const auto due = hostTimeOf(double(first + frames) / 48000.0);
    {
      std::unique_lock lock(_mutex);
      // wait_until with a predicate returns true only when a stop flag is set, ending the loop; on
      // the deadline it returns false and the buffer goes out.
      if (_changed.wait_until(lock, due, [&] { return _audioStop || _stopped; })) return;
    }
    send(soundBuffer(index, first, frames));
    ++_eatsSent;
  }
}

Bytes Session::soundBuffer(std::uint64_t index, std::uint64_t firstFrame, std::uint32_t frames) {
  // The config is read again for each buffer. tone_dbfs -6 gives amplitude 10^(-0.3) ≈ 0.501;
  // beep_ms 50 gives 2400 samples at 48 kHz.
  const nlohmann::json& audio = _config.at("audio");
  const SampleFormat f = sampleFormat(audio);
  const std::string afmt = audio.value("afmt", "lpcm");
  const double toneHz = audio.value("tone_hz", 1000.0);
  const double amplitude = std::pow(10.0, audio.value("tone_dbfs", -6.0) / 20.0);
  const std::int64_t beepEvery = audio.value("beep_every", 60);
  const double beepHz = audio.value("beep_hz", 3000.0);
  const std::int64_t beepFrames = audio.value("beep_ms", 50) * 48;
  const std::string badKind = audio.value("bad_buffers", "");
  const std::uint64_t badEvery = audio.value("bad_every", 10u);
  // With bad_every 10, buffers 9, 19, 29… are bad.
  const bool bad = !badKind.empty() && badEvery > 0 && (index + 1) % badEvery == 0;

  // The marked picture k presents at k / fps; its beep starts at the first sample at or
  // after that time.
  auto beepStart = [&](std::int64_t n) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (beepEvery <= 0) return std::nullopt;
    const std::int64_t picture = n * _fpsNominal / 48000;
    const std::int64_t marked = (picture + 1) / beepEvery * beepEvery - 1;
    if (marked < 0) return std::nullopt;
    return std::make_pair(marked, (marked * 48000 + _fpsNominal - 1) / _fpsNominal);
  };

  const std::size_t frameBytes = std::size_t(f.bytes) * std::size_t(f.channels);
  Bytes data(frameBytes * frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::int64_t n = std::int64_t(firstFrame + i);
    double hz = toneHz;
    // The beep event is logged only at the exact start sample, so once per beep when buffers
    // follow each other without gaps.
    if (auto beep = beepStart(n); beep && n - beep->second < beepFrames) {
      hz = beepHz;
      if (n == beep->second) {
        transcript(*_device, {{"ev", "beep"}, {"picture", beep->first}, {"sample", n}});
      }
    }
    // The phase uses the absolute sample number, so the tone runs on across buffer boundaries.
    const double v = amplitude * std::sin(2.0 * M_PI * hz * double(n) / 48000.0);
    for (int c = 0; c < f.channels; ++c) {
      // Non-interleaved: channel c's block starts at c × frames samples; interleaved: frame i,
      // then channel c within it.
      const std::size_t at = f.nonInterleaved
                                 ? (std::size_t(c) * frames + i) * std::size_t(f.bytes)
                                 : i * frameBytes + std::size_t(c) * std::size_t(f.bytes);
      putSample(data.data() + at, f, v);
    }
  }
  // wrong_size drops the last byte; absurd_count claims an all-ones sample count. Bad buffers are
  // counted apart from good frames.
  if (bad && badKind == "wrong_size") data.pop_back();
  const std::uint32_t count = bad && badKind == "absurd_count" ? 0xFFFFFFFFu : frames;
  if (bad) {
    ++_badAudioBuffers;
  } else {
    _goodAudioFrames += frames;
  }

  Writer w;
  w.bytes.reserve(data.size() + 256);
  std::size_t m = w.begin("asyn");
  w.u64(AudioDeviceClock).code("eat!");
  std::size_t s = w.begin("sbuf");
  // With afmt "none" no buffer carries a format, matching the afmt request being skipped in
  // script.
  if (index == 0 && afmt != "none") {
    std::size_t fd = w.begin("fdsc");
    std::size_t md = w.begin("mdia");
    w.code("soun");
    w.end(md);
    std::size_t ab = w.begin("asbd");
    soundFormat(w, audio);
    w.end(ab);
    w.end(fd);
  }
  std::size_t o = w.begin("opts");
  w.time(firstFrame, 48000);
  w.end(o);
  std::size_t d = w.begin("sdat");
  w.raw(data);
  w.end(d);
  std::size_t n = w.begin("nsmp");
  w.u32(count);
  w.end(n);
  std::size_t z = w.begin("ssiz");
  w.u32(std::uint32_t(frameBytes));
  w.end(z);
  w.end(s);
  w.end(m);
  return std::move(w.bytes);
}

void Session::script() {
  // Each step that goes unanswered logs the violation and ends the script, since the calls below
  // return its result.
  auto unanswered = [&](const char* what) {
    violation(std::string("host did not answer ") + what);
  };
  auto answered = [&](std::uint64_t correlation) {
    return [this, correlation] { return _pending.count(correlation) == 0; };
  };
  auto stopped = [&] {
    std::lock_guard lock(_mutex);
    return _stopped;
  };

  // The burst messages go out at once, then the session only answers the host until it is stopped.
  if (_config.contains("burst")) {
    // Not the protocol: messages sent at once, unasked, for tests of the transport alone.
    const nlohmann::json& burst = _config["burst"];
    const std::uint32_t count = burst.value("messages", 0u);
    for (std::uint32_t i = 0; i < count; ++i) send(burstMessage(i, burst.value("bytes", 24u)));
    waitFor([] { return false; }, 24h);
    return;
  }

  Writer ping;
  ping.u32(16).code("ping").u32(0).u32(1);
  send(std::move(ping.bytes));
  if (!waitFor([&] { return _pingReplies > 0; }, ReplyLimit)) return unanswered("ping");

  Writer cwpa;
  cwpa.u64(AudioDeviceClock);
  // The cwpa reply must carry AudioDeviceClock + 1000, and the step also waits for the host's HPA1
  // notice.
  auto c = sendSync("cwpa", EmptyCFType, cwpa.bytes, {"cwpa", 28, AudioDeviceClock + 1000});
  if (!waitFor([&] { return _pending.count(c) == 0 && _hpa1 > 0; }, ReplyLimit)) {
    return unanswered("cwpa");
  }

  const nlohmann::json audio = _config.value("audio", nlohmann::json());
  // Without an "audio" object the fixed description goes out; an object with afmt "none" skips the
  // request. The reply is expected to be 62 bytes with no clock check.
  if (!audio.is_object() || audio.value("afmt", "lpcm") != "none") {
    Writer afmt;
    if (audio.is_object()) {
      soundFormat(afmt, audio);
    } else {
      asbd(afmt);
    }
    c = sendSync("afmt", AudioDeviceClock + 1000, afmt.bytes, {"afmt", 62, std::nullopt});
    if (!waitFor(answered(c), ReplyLimit)) return unanswered("afmt");
  }

  Writer cvrp;
  cvrp.u64(VideoDeviceClock);
  std::size_t d = cvrp.begin("dict");
  // The format description goes in only when a clip was loaded.
  if (_video) stringEntry(cvrp, "FormatDescription", [&](Writer& w) { videoFormat(w, *_video); });
  stringEntry(cvrp, "ObeyEmptyMediaMarkers", [](Writer& w) { boolValue(w, true); });
  stringEntry(cvrp, "RenderEmptyMedia", [](Writer& w) { boolValue(w, false); });
  cvrp.end(d);
  // Set before sending: NEEDs handled in the following waits are checked against it.
  _cvrpSent = true;
  c = sendSync("cvrp", EmptyCFType, cvrp.bytes, {"cvrp", 28, VideoDeviceClock + 0x1000AF});
  if (!waitFor(answered(c), ReplyLimit)) return unanswered("cvrp");

  std::uint64_t deviceVideoClock = VideoDeviceClock + 0x1000AF;
  c = sendSync("clok", deviceVideoClock, {}, {"clok", 28, deviceVideoClock + 0x10000});
  if (!waitFor(answered(c), ReplyLimit)) return unanswered("clok");
  c = sendSync("time", _hostClockRef, {}, {"time", 44, std::nullopt});
  if (!waitFor(answered(c), ReplyLimit)) return unanswered("time");
  Writer og;
  og.u32(0);
  // The go! request carries a zero word; its 24-byte reply is logged as "og".
  c = sendSync("go! ", _hostClockRef, og.bytes, {"og", 24, std::nullopt});
  if (!waitFor(answered(c), ReplyLimit)) return unanswered("og");

  // Notices queued together: two of them share a transfer, and a transfer boundary falls two
  // bytes into the TBAS length prefix.
  {
    Writer sprp;
    std::size_t m = sprp.begin("asyn");
    sprp.u64(VideoDeviceClock).code("sprp");
    stringEntry(sprp, "ObeyEmptyMediaMarkers", [](Writer& w) { boolValue(w, true); });
    sprp.end(m);
    Writer srat;
    m = srat.begin("asyn");
    srat.u64(VideoDeviceClock).code("srat").f32(1.0f).f32(0.0f).time(0, 60000);
    srat.end(m);
    Writer tbas;
    m = tbas.begin("asyn");
    tbas.u64(VideoDeviceClock).code("tbas").u64(AudioDeviceClock);
    tbas.end(m);
    Writer tjmp;
    m = tjmp.begin("asyn");
    tjmp.u64(VideoDeviceClock).code("tjmp").u64(0).u32(7);
    tjmp.end(m);
    Writer firstTwo;
    // cut falls after sprp, srat and the first two bytes of tbas.
    firstTwo.raw(sprp.bytes).raw(srat.bytes).raw(tbas.bytes.data(), 2);
    std::size_t cut = firstTwo.bytes.size();
    Writer all;
    all.raw(sprp.bytes).raw(srat.bytes).raw(tbas.bytes).raw(tjmp.bytes);
    // One piece with a forced cut; the packer still counts the four messages inside it.
    std::lock_guard lock(busMutex);
    // With the device already gone the script ends here.
    if (!_device->present) return;
    auto bytes = std::make_shared<const Bytes>(std::move(all.bytes));
    std::size_t offsets[] = {0, sprp.bytes.size(), sprp.bytes.size() + srat.bytes.size(),
                             sprp.bytes.size() + srat.bytes.size() + tbas.bytes.size()};
    _device->output.push(bytes, cut);
    // Replace the single message entry with the four real ones, for the packing figures.
    auto whole = _device->output.messages.back();
    _device->output.messages.pop_back();
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t end = i + 1 < 4 ? whole.start + offsets[i + 1] : whole.end;
      _device->output.messages.push_back({whole.start + offsets[i], end, 0, false});
    }
    pumpLocked(*_device);
  }

  // Frames default to the clip's picture count, and are 0 without a clip, so the feed loop never
  // runs.
  const std::uint64_t frames = _video ? _config.value("frames", _video->samples.size()) : 0;
  const int fps = _config.value("fps", 0);
  // Real sound replaces the silent EATs that follow the FEEDs.
  const int audioEvery = audio.is_object() ? 0 : _config.value("audio_every", 4);
  const int skewEvery = _config.value("skew_every", 20);
  const int timeEvery = _config.value("time_every", 30);
  _ppm = _config.value("clock_ppm", 0.0);
  // Timestamps use 60 fps when none is given; pacing below happens only for fps > 0.
  _fpsNominal = fps > 0 ? fps : 60;
  if (_video && audio.is_object() && audio.value("beep_every", 60) > 0) {
    _marker = std::make_shared<const H264Source>(whitePicture(_video->width, _video->height));
  }
  _streamStart = Clock::now();
  if (audio.is_object()) startAudio();
  Clock::time_point firstFeedAt = _streamStart;
  std::uint64_t feedBytes = 0;
  std::size_t clipAt = 0;  // the clip's picture that comes next
  bool formatNext = true;  // the next FEED carries the clip's format description
  while (_feedsSent < frames) {
    // Each FEED waits for a NEED beyond the FEEDs sent, or for the host's HPA0, which ends feeding
    // early; false means stopped.
    if (!waitFor([&] { return _needs > _feedsSent || _hpa0 > 0; }, 24h)) return;
    if (_hpa0 > 0) break;
    // FEED k is held until k / fps device seconds, mapped to host time with the clock_ppm drift.
    if (fps > 0) std::this_thread::sleep_until(hostTimeOf(double(_feedsSent) / fps));
    int index = int(_feedsSent);
    if (index == misbehaviourAt("unplug_after_feeds")) {
      std::lock_guard lock(busMutex);
      unplugLocked(*_device, "unplugged between messages");
      return;
    }
    if (index == misbehaviourAt("unplug_inside_message_after_feeds")) {
      // Only half of a FEED is sent, then the device disappears once the host has drained its
      // output, polled every millisecond.
      Bytes message =
          feed(_feedsSent, *_video, _video->samples[clipAt % _video->samples.size()], formatNext);
      message.resize(message.size() / 2);
      send(std::move(message));
      // Unplugged once the host has taken the first half.
      while (!stopped()) {
        {
          std::lock_guard lock(busMutex);
          if (_device->output.empty()) {
            unplugLocked(*_device, "unplugged inside a message");
            return;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      return;
    }
    if (index == misbehaviourAt("unknown_magic_after_feeds")) {
      Writer w;
      w.u32(16).code("abcd").u64(0);
      send(std::move(w.bytes));
    }
    if (index == misbehaviourAt("unknown_sync_after_feeds")) {
      sendSync("abcd", EmptyCFType, {}, {"abcd", 24, std::nullopt});
    }
    if (index == misbehaviourAt("unknown_async_after_feeds")) {
      Writer w;
      std::size_t m = w.begin("asyn");
      w.u64(VideoDeviceClock).code("abcd");
      w.end(m);
      send(std::move(w.bytes));
    }
    if (index == misbehaviourAt("short_length_after_feeds")) {
      Writer w;
      w.u32(5).u32(0);
      send(std::move(w.bytes));
    }
    const bool marked = markedPicture(_feedsSent);
    Bytes message;
    // A marked picture takes the clip picture's place; clipAt restarts at 0 and the next clip
    // picture carries its format again.
    if (marked) {
      // The white picture is an IDR with parameter sets of its own: the clip starts again
      // after it, with its own format description, so every picture still decodes.
      message = feed(_feedsSent, *_marker, _marker->samples[0], true);
      clipAt = 0;
      formatNext = true;
    } else {
      message =
          feed(_feedsSent, *_video, _video->samples[clipAt % _video->samples.size()], formatNext);
      ++clipAt;
      formatNext = false;
    }
    // The first FEED's send time is the start of the throughput figure in frames_done.
    if (_feedsSent == 0) firstFeedAt = Clock::now();
    ++_feedsSent;
    feedBytes += message.size();
    send(std::move(message));
    nlohmann::json event{{"ev", "feed"}, {"index", _feedsSent - 1}};
    if (marked) event["marked"] = true;
    transcript(*_device, event);
    // Default: one silent EAT after every 4 FEEDs.
    if (audioEvery > 0 && _feedsSent % std::uint64_t(audioEvery) == 0) {
      send(eat());
      ++_eatsSent;
    }
    // Skew is asked for only once some EAT has gone out.
    if (skewEvery > 0 && _feedsSent % std::uint64_t(skewEvery) == 0 && _eatsSent > 0) {
      sendSync("skew", AudioDeviceClock + 1000, {}, {"skew", 28, std::nullopt});
    }
    if (timeEvery > 0 && _feedsSent % std::uint64_t(timeEvery) == 0) {
      sendSync("time", _hostClockRef, {}, {"time", 44, std::nullopt});
    }
  }
  // Skipped when the host's HPA0 ended feeding early.
  if (_feedsSent == frames) {
    // The last FEED is out once the host asks for the next one.
    waitFor([&] { return _needs > _feedsSent || _hpa0 > 0; }, ReplyLimit);
    double elapsed = std::chrono::duration<double>(Clock::now() - firstFeedAt).count();
    transcript(*_device, {{"ev", "frames_done"},
                          {"feeds", frames},
                          {"feed_bytes", feedBytes},
                          {"seconds", elapsed}});
  }

  // The host closes: HPA0, HPD0. The device stops, then releases its two streams.
  if (!waitFor([&] { return _hpa0 > 0 && _hpd0 > 0; }, 24h)) return;
  // Every EAT goes out before the release notices, so the host still takes them all.
  stopAudio();
  // Sent only after audio has stopped, so no EAT follows the release notices.
  c = sendSync("stop", _hostClockRef, {}, {"stop", 24, std::nullopt});
  if (!waitFor(answered(c), ReplyLimit)) unanswered("stop");
  const int releases = _config.value("releases", 2);
  const auto releaseDelay = std::chrono::milliseconds(_config.value("release_delay_ms", 0));
  for (int i = 0; i < releases; ++i) {
    // A slow device: each release notice comes late, though within the host's wait for it.
    if (releaseDelay.count() > 0) {
      waitFor([] { return false; }, releaseDelay);
      if (stopped()) return;
    }
    Writer rels;
    std::size_t m = rels.begin("asyn");
    // The first release names the video stream, every later one the audio stream.
    rels.u64(i == 0 ? VideoDeviceClock : AudioDeviceClock).code("rels");
    rels.end(m);
    send(std::move(rels.bytes));
  }
  // The host is expected to answer the releases with a second HPD0.
  if (releases >= 2 && !waitFor([&] { return _hpd0 >= 2; }, ReplyLimit)) {
    violation("no HPD0 after the two RELS");
  }
  waitFor([] { return false; }, 24h);  // answers what comes until the interface is released
}

}  // namespace fakeusb
