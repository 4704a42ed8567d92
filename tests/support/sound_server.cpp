/*
 * Runs a private PulseAudio server and records what reaches its null output. SoundServer writes a
 * startup script into its temporary folder, starts pulseaudio with every path it uses pointed into
 * that folder, and polls the socket until it accepts connections; pactl commands sent to the same
 * address remove the sink and add it back. SinkMonitor opens a record stream on the sink's
 * monitor, and a thread reads it in 5 ms pieces, keeping the left channel plus, for each read, an
 * estimate of when the recording's first sample played. since takes the median of those estimates
 * to cut the recording at a given moment, and rms and strongest analyse the samples.
 */
#include "tests/support/sound_server.h"

#include <pulse/error.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "orvella/base/unique_fd.h"
#include "tests/support/run_program.h"

namespace orvella::testing_support {
namespace {

constexpr int RATE = 48000;
// One read of the monitor: 5 ms, so a sample's time is known within a few milliseconds.
constexpr std::size_t READ_FRAMES = RATE / 200;

// One string serves both the startup script and add_sink, which splits it at spaces, so no value
// in it may contain a space (hence "Test_output").
const std::string SINK_ARGS = std::string("sink_name=") + TEST_SINK +
                              " rate=48000 channels=2 format=s16le "
                              "sink_properties=device.description=Test_output";

// The server counts as up once a connect succeeds; the descriptor closes when fd leaves scope.
bool answers(const std::string& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating zero, which the zero-initialised addr supplies.
  if (socket_path.size() >= sizeof(addr.sun_path)) return false;
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Seconds since the monotonic clock's epoch, the scale _origins is kept in.
double seconds_of(MonoTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

SoundServer::SoundServer() {
  const std::filesystem::path dir = _dir.path();
  const std::string socket = (dir / "native").string();
  _address = "unix:" + socket;
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::create_directories(dir / "home");
  std::ofstream(dir / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 "
                                      "socket="
                                   << socket << "\nload-module module-null-sink " << SINK_ARGS
                                   << "\nset-default-sink " << TEST_SINK << "\n";
  sys::SpawnOptions o;
  o.exe = find_program("pulseaudio");
  // -n: none of the system's configuration; everything the server does is in server.pa.
  o.argv = {"pulseaudio",
            "-n",
            "-F",
            (dir / "server.pa").string(),
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--disallow-exit=yes",
            "--disable-shm=yes",
            "--log-target=stderr"};
  o.stdout_fd = sys::DEV_NULL;
  o.stderr_fd = sys::DEV_NULL;
  // Puts the server's runtime, state, home and configuration into the temporary folder, and turns
  // the session bus off.
  o.env = {{"PULSE_RUNTIME_PATH", (dir / "runtime").string()},
           {"PULSE_STATE_PATH", (dir / "runtime").string()},
           {"HOME", (dir / "home").string()},
           {"XDG_CONFIG_HOME", (dir / "home").string()},
           {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  _server = sys::ChildProcess::spawn(o);
  // Polls every 20 ms for up to 10 s; a server that exits early is caught through running() rather
  // than by waiting out the limit.
  const MonoTime end = mono_now() + std::chrono::seconds(10);
  while (!answers(socket)) {
    if (mono_now() > end || !_server->running()) {
      // The child is killed and reaped here because a constructor that throws never runs the
      // destructor.
      _server->kill();
      _server->wait_for(Seconds(2.0));
      throw std::runtime_error("the test's sound server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SoundServer::~SoundServer() {
  // Members are destroyed after this body, so the TempDir and its folder go only once the server
  // has ended.
  _server->terminate();
  if (!_server->wait_for(Seconds(2.0))) {
    _server->kill();
    _server->wait_for(Seconds(2.0));
  }
}

void SoundServer::use_in_this_process() const {
  ::setenv("PULSE_SERVER", _address.c_str(), 1);
}

void SoundServer::_pactl(const std::vector<std::string>& args) {
  // pactl gets the address in its own environment, so this works whether or not
  // use_in_this_process was called.
  const ProgramRun run = run_program("pactl", args, Seconds(10.0), {{"PULSE_SERVER", _address}});
  if (run.status != 0) throw std::runtime_error("pactl failed: " + run.err);
}

void SoundServer::remove_sink() {
  _pactl({"unload-module", "module-null-sink"});
}

void SoundServer::add_sink() {
  std::vector<std::string> args{"load-module", "module-null-sink"};
  std::string rest = SINK_ARGS;
  // Splits SINK_ARGS at each space, "sink_name=orvella_test rate=48000 ..." becoming the arguments
  // sink_name=orvella_test, rate=48000 and so on; the last piece is pushed after the loop.
  for (std::size_t at; (at = rest.find(' ')) != std::string::npos; rest = rest.substr(at + 1))
    args.push_back(rest.substr(0, at));
  args.push_back(rest);
  _pactl(args);
  // Loading the sink again does not make it the default, so this is set again.
  _pactl({"set-default-sink", TEST_SINK});
}

SinkMonitor::SinkMonitor(const SoundServer& server) : _stream(nullptr, pa_simple_free) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = RATE;
  spec.channels = 2;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 240 frames of 2 channels at 2 bytes each: 960 bytes, one read's worth.
  attr.fragsize = READ_FRAMES * 4;
  int error = 0;
  const std::string monitor = std::string(TEST_SINK) + ".monitor";
  _stream.reset(pa_simple_new(server.address().c_str(), "orvella-tests", PA_STREAM_RECORD,
                              monitor.c_str(), "monitor", &spec, nullptr, &attr, &error));
  if (!_stream) throw std::runtime_error(std::string("monitor: ") + pa_strerror(error));
  _thread = std::thread([this] { _run(); });
  // The monitor takes a second or more to deliver its first sound: until then, what plays is
  // not recorded.
  const MonoTime end = mono_now() + std::chrono::seconds(10);
  // Waits until the thread has stored at least one read; on timeout the thread is stopped and
  // joined before throwing, since destroying a joinable std::thread ends the program.
  for (;;) {
    {
      std::lock_guard lock(_lock);
      if (!_origins.empty()) break;
    }
    if (mono_now() > end) {
      _stop = true;
      _thread.join();
      throw std::runtime_error("the monitor delivers nothing");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SinkMonitor::~SinkMonitor() {
  _stop = true;
  _thread.join();
}

void SinkMonitor::_run() {
  std::vector<std::int16_t> piece(READ_FRAMES * 2);
  std::size_t frames = 0;
  while (!_stop) {
    int error = 0;
    // A failed read ends the thread; since() still returns what was recorded up to then.
    if (pa_simple_read(_stream.get(), piece.data(), piece.size() * 2, &error) < 0) return;
    const MonoTime now = mono_now();
    const pa_usec_t latency = pa_simple_get_latency(_stream.get(), &error);
    frames += READ_FRAMES;
    // `last` is when this read's newest sample played. frames counts every frame read so far, so
    // the origin is `last` less (frames - 1) / RATE: on the third read frames is 720, and a `last`
    // of 100.0 s gives 100.0 - 719 / 48000, about 99.985 s.
    const double last = seconds_of(now) - static_cast<double>(latency) / 1e6;
    std::lock_guard lock(_lock);
    // Even indices are the left channel of the interleaved stereo.
    for (std::size_t i = 0; i < READ_FRAMES; ++i) _left.push_back(piece[2 * i]);
    _origins.push_back(last - static_cast<double>(frames - 1) / RATE);
  }
}

SinkMonitor::Recording SinkMonitor::since(MonoTime from) const {
  std::lock_guard lock(_lock);
  Recording r;
  if (_origins.empty()) {
    r.start = from;
    return r;
  }
  // The median keeps one read delayed by scheduling from moving the start; it works on a copy
  // because the method is const and _origins stays in read order.
  std::vector<double> sorted = _origins;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                   sorted.end());
  const double origin = sorted[sorted.size() / 2];
  // With origin 10.0 s and from 10.5 s, skip is 0.5 s, or 24000 samples, and start comes out as
  // 10.5 s; a `from` before the origin skips nothing.
  const double skip_s = std::max(0.0, seconds_of(from) - origin);
  // Clamped so that a `from` after the last sample gives an empty recording.
  const auto skip = std::min(_left.size(), static_cast<std::size_t>(skip_s * RATE));
  r.left.assign(_left.begin() + static_cast<long>(skip), _left.end());
  r.start = MonoTime(std::chrono::duration_cast<MonoClock::duration>(
      std::chrono::duration<double>(origin + static_cast<double>(skip) / RATE)));
  return r;
}

double SinkMonitor::rms(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double SinkMonitor::strongest(const std::vector<std::int16_t>& samples,
                              const std::vector<double>& candidates) {
  double best = 0, best_power = -1;
  for (double f : candidates) {
    // Goertzel recurrence with coefficient 2cos(2πf/RATE); the final s1² + s2² - c·s1·s2 is the
    // power at f. Ties keep the earlier candidate, and no candidates gives 0.
    const double w = 2.0 * M_PI * f / RATE;
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::int16_t x : samples) {
      const double s0 = x + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

}  // namespace orvella::testing_support
