#pragma once

// Capture, the source for an iPhone or iPad on a USB cable. It speaks no USB itself: it finds
// the helper program usbcap (in a packaged build only the copy whose SHA-256 and whose libusb's
// SHA-256 match the digests pinned into this build), runs `usbcap stream --pipe -` as a child
// process and pumps the helper's Annex-B H.264 output into the isolated decoder. It lists the
// devices by running `usbcap devices`.
//
// The helper also writes the phone's sound to a second pipe (`--audio-fd 3`), which a reader
// thread of the run, "usbcap-audio", hands block by block to the player and to the recorder's
// tap. Sound never holds the picture up: the helper drops sound it cannot write, and a reader
// that falls behind only delays sound.
//
// The helper is stopped by closing its standard input. It then closes the capture session with
// the device (the device's release handshake, the return to its usual USB configuration), which
// can take several seconds with a slow device; stop() therefore returns at once and the run's
// reader thread keeps draining the helper's output until it ends, killing it only after
// CLOSE_LIMIT. HelperClosings lets the window wait for those closes when the program exits.

#include <QString>
#include <QStringView>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/base/unique_fd.h"
#include "orvella/capture/device_source.h"
#include "orvella/decoder/host.h"

namespace orvella::capture {

// A device id: 24 to 40 characters, each a hexadecimal digit or a hyphen, the whole text.
inline constexpr std::string_view UDID_RE = "^[0-9A-Fa-f-]{24,40}$";
bool valid_udid(QStringView udid);

// Windows' CREATE_NO_WINDOW: the helper is a console program and must not open a console.
#ifdef _WIN32
inline constexpr unsigned NO_WINDOW = 0x08000000;
#else
inline constexpr unsigned NO_WINDOW = 0;
#endif

// The helper and the libusb it loads, as a packaged build ships them in bin/ of its resource
// folder.
#if defined(_WIN32)
inline constexpr std::string_view HELPER_NAME = "usbcap.exe";
inline constexpr std::string_view LIBUSB_NAME = "libusb-1.0.dll";
#elif defined(__APPLE__)
inline constexpr std::string_view HELPER_NAME = "usbcap";
inline constexpr std::string_view LIBUSB_NAME = "libusb-1.0.0.dylib";
#else
inline constexpr std::string_view HELPER_NAME = "usbcap";
inline constexpr std::string_view LIBUSB_NAME = "libusb-1.0.so.0";
#endif

// The device list's one entry when no device was found: what the platform needs for usbcap to
// see a phone (README, "USB capture").
#if defined(_WIN32)
inline constexpr std::string_view NO_DEVICE_HINT = "No device (plug in + WinUSB — see README)";
#elif defined(__APPLE__)
inline constexpr std::string_view NO_DEVICE_HINT = "USB not supported on macOS — use Network";
#else
inline constexpr std::string_view NO_DEVICE_HINT = "No device (plug in + udev rule — see README)";
#endif

// Longest the device query may take.
inline constexpr Seconds LIST_LIMIT{8.0};
// How long a stopped helper gets for its orderly close before it is killed: two release waits
// of 3 s with a slow device, the writes of the close and the teardown.
inline constexpr Seconds CLOSE_LIMIT{10.0};
// How long a killed helper gets to be reaped.
inline constexpr Seconds KILL_WAIT{2.0};
// What HelperClosings::wait needs at most for helpers that were stopped just before.
inline constexpr Seconds EXIT_WAIT = CLOSE_LIMIT + KILL_WAIT + Seconds(0.5);
// Largest piece of the helper's output handed to the decoder at once.
inline constexpr std::size_t PUMP_PIECE = 65536;
// Largest block of sound read from the helper at once: 40 ms. The helper writes the device's
// sample buffers as they come (10 to 20 ms each), so a read rarely fills it.
inline constexpr std::size_t SOUND_PIECE = 48000 / 25 * 4;
// The descriptor number the helper writes its sound to.
inline constexpr int SOUND_FD = 3;

// Where find_usbcap looks, and what it checks against. of_this_build() is the program's; tests
// build their own layouts.
struct HelperLayout {
  bool packaged = false;
  // Packaged: the folder holding the program's own files; the helper and libusb are in its
  // bin/. Development: the folder searched first (the program's own executable's folder).
  std::filesystem::path program_dir;
  // Packaged: the pinned digests, 64 lower-case hexadecimal digits each, or empty.
  std::string usbcap_sha256;
  std::string libusb_sha256;
  // Development: the source tree, whose bin/ is searched next; empty for none.
  std::filesystem::path source_dir;
  // Development: the executable search path, searched last (PATH's form).
  std::string search_path;

  // Needs the QCoreApplication (for the executable's folder).
  static HelperLayout of_this_build();
};

struct FoundHelper {
  std::optional<std::filesystem::path> path;  // none when it cannot be used
  QString problem;                            // why not; empty when found
};

// Where the helper is, or why it cannot be used. A packaged build checks the SHA-256 of the
// helper and of libusb against the pins at every call, so a file changed after start-up is
// caught at its next use. Blocks for reading both files (a few MB).
FoundHelper find_usbcap(const HelperLayout& layout = HelperLayout::of_this_build());

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in pieces of 1 MiB; none when it
// cannot be read.
std::optional<std::string> sha256(const std::filesystem::path& path);

namespace detail {
// The (device id, name) pairs of `usbcap devices` output; anything malformed gives none.
std::vector<DeviceSource::Device> parse_device_list(std::string_view json);
}  // namespace detail

// The helpers whose runs have not ended yet, of every Capture that shares this. A run ends when
// its helper has exited (or was killed) and was reaped. The window shares one among all the USB
// sources it makes, and waits on it when the program exits.
class HelperClosings {
 public:
  HelperClosings() = default;
  HelperClosings(const HelperClosings&) = delete;
  HelperClosings& operator=(const HelperClosings&) = delete;
  // Runs still going are left to end on their own (each ends within CLOSE_LIMIT + KILL_WAIT
  // of its stop); does not block.
  ~HelperClosings();

  // Blocks the calling thread until every run has ended, at most `limit`. True when all have.
  // Call it after stop(): a streaming run ends only when its helper does.
  bool wait(Seconds limit);
  // Runs not ended yet.
  std::size_t pending() const;

 private:
  friend class Capture;
  struct State {
    mutable std::mutex lock;
    std::condition_variable ended;
    std::size_t running = 0;  // guarded by lock
  };
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set, under the state's lock, as it returns
  };

  // Runs `work` on a thread of its own, counted as a run until it returns. Throws
  // std::system_error when no thread can be started.
  void start(std::function<void()> work);
  void _join_done();  // _entries_lock held

  const std::shared_ptr<State> _state = std::make_shared<State>();
  std::mutex _entries_lock;
  std::vector<Entry> _entries;  // guarded by _entries_lock
};

// Lives on the GUI thread; start, stop and list_devices are called there.
class Capture : public DeviceSource {
  Q_OBJECT

 public:
  struct Options {
    HelperLayout layout = HelperLayout::of_this_build();
    // Set in the helper's environment only (tests put the simulated libusb there).
    std::vector<std::pair<std::string, std::string>> helper_env;
    Seconds list_limit = LIST_LIMIT;
    Seconds close_limit = CLOSE_LIMIT;
    // The executable started as the decoder child.
    std::string decoder_exe = "/proc/self/exe";
    // Asks the helper for the device's sound.
    bool sound = true;
  };

  // `closings` is shared with the window (see HelperClosings); none gives the source its own.
  explicit Capture(QString udid = {}, std::shared_ptr<HelperClosings> closings = nullptr,
                   QObject* parent = nullptr);
  Capture(QString udid, std::shared_ptr<HelperClosings> closings, Options options,
          QObject* parent = nullptr);
  // Stops like stop() without emitting anything and without waiting for the helper's close,
  // which goes on on the run's thread. Blocks as long as the decoder host's stop (at most
  // about 2.5 s, a few milliseconds normally).
  ~Capture() override;

  // Runs `usbcap devices`: blocks the calling thread until it ends, at most 8 s (and then up to
  // KILL_WAIT for the killed helper). An empty list when the helper is unusable or the query
  // fails or times out.
  std::vector<Device> list_devices() override;
  // Finds the helper (reads and hashes it in a packaged build), configures the decoder (starts
  // its child) and starts the helper; does not wait for the device. Blocks for a few
  // milliseconds; at most about decoder::WRITE_LIMIT when the decoder child is stuck. A failure
  // leaves the source stopped with a status text. Does nothing while a run is current.
  void start() override;
  // Closes the helper's standard input and returns at once: the run's thread lets the helper
  // close the device's session and waits for it in the background (see HelperClosings). Then
  // stops the decoder host (a few milliseconds; at most about 2.5 s when its child is stuck),
  // clears the picture and emits disconnected and running_changed(false), also when stopped.
  void stop() override;

  const std::shared_ptr<HelperClosings>& closings() const { return _closings; }
  const std::shared_ptr<decoder::DecoderHost>& decoder() const { return _decoder; }
  std::shared_ptr<decoder::DecoderHost> decoder_host() const override { return _decoder; }
  // The current run's helper, for tests and diagnostics; 0 when stopped.
  long helper_pid() const;

  bool has_sound() const override { return _options.sound; }
  // Both take effect for the block after the current one, in this run and the next.
  void set_pcm_tap(std::shared_ptr<audio::PcmTap> tap) override;
  void set_sound_output(std::shared_ptr<audio::PcmTap> player) override;

 signals:
  // The reader thread of run `run_id` ended; emitted on that thread, handled on the GUI thread.
  void _ended(quint64 run_id, QPrivateSignal);
  void _decoder_error(const QString& text, QPrivateSignal);

 private slots:
  void _on_ended(quint64 run_id);

 private:
  struct Run;
  struct Relay;
  struct SoundTaps;

  // Ends the current run (if any) without emitting: marks it stopping, closes the helper's
  // standard input, and advances the run id.
  void _stop_run();
  static void _pump(const std::shared_ptr<Run>& run);
  static void _pump_sound(const std::shared_ptr<Run>& run, UniqueFd fd);

  const Options _options;
  const std::shared_ptr<HelperClosings> _closings;
  // What the worker threads emit through; cut by the destructor.
  const std::shared_ptr<Relay> _relay;
  // Where the runs' sound goes; shared with their sound readers.
  const std::shared_ptr<SoundTaps> _sound;
  std::shared_ptr<decoder::DecoderHost> _decoder;
  std::shared_ptr<Run> _run;  // the current run, none when stopped
  std::uint64_t _run_id = 0;  // +1 at each start and each stop
};

}  // namespace orvella::capture
