#include "orvella/capture/usb.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <span>
#include <system_error>

#include "orvella/base/hex.h"
#include "orvella/build_info.h"
#include "orvella/capture/pins.h"
#include "orvella/sys/process.h"
#include "orvella/sys/socket.h"
#include "orvella/sys/thread_name.h"

namespace orvella::capture {

namespace fs = std::filesystem;

namespace {

// How often a reader waiting for output looks at its stop flag and close deadline.
constexpr Seconds POLL_SLICE{0.25};
// A device listing is a few hundred bytes; anything this long is not one.
constexpr std::size_t MAX_LISTING_BYTES = 1 << 20;
constexpr std::size_t HASH_PIECE = 1 << 20;
constexpr std::size_t MAX_NAME_CHARS = 64;
// The decoder's picture limit for the helper's stream, whose size is known only once it runs.
constexpr int STREAM_MAX_DIM = 4096;

// Searched below the source tree by a development build, after the executable's own folder.
#if defined(_WIN32)
constexpr std::string_view SOURCE_CANDIDATES[] = {"bin/usbcap.exe"};
#elif defined(__APPLE__)
constexpr std::string_view SOURCE_CANDIDATES[] = {"bin/mac/usbcap", "bin/usbcap"};
#else
constexpr std::string_view SOURCE_CANDIDATES[] = {"bin/usbcap"};
#endif

#ifdef ORVELLA_SOURCE_DIR
constexpr std::string_view SOURCE_DIR = ORVELLA_SOURCE_DIR;
#else
constexpr std::string_view SOURCE_DIR = "";
#endif

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

FoundHelper problem(QString text) {
  return {std::nullopt, std::move(text)};
}

FoundHelper find_packaged(const HelperLayout& layout) {
  if (layout.usbcap_sha256.empty() || layout.libusb_sha256.empty()) {
    return problem(
        QStringLiteral("This build has no pinned hashes for usbcap — USB capture disabled."));
  }
  const fs::path bin = layout.program_dir / "bin";
  const fs::path helper = bin / HELPER_NAME;
  const std::pair<fs::path, std::string> checks[] = {{helper, layout.usbcap_sha256},
                                                     {bin / LIBUSB_NAME, layout.libusb_sha256}};
  for (const auto& [file, pin] : checks) {
    const QString name = qs(file.filename().string());
    if (!is_file(file)) return problem(name + QStringLiteral(" is missing from the installation."));
    std::string expected = pin;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An unreadable file cannot be vouched for either.
    if (sha256(file) != expected) {
      return problem(name +
                     QStringLiteral(" does not match this build (modified or corrupted). Reinstall "
                                    "Orvella."));
    }
  }
  return {helper, {}};
}

FoundHelper find_development(const HelperLayout& layout) {
  if (!layout.program_dir.empty() && is_file(layout.program_dir / HELPER_NAME)) {
    return {layout.program_dir / HELPER_NAME, {}};
  }
  if (!layout.source_dir.empty()) {
    for (std::string_view candidate : SOURCE_CANDIDATES) {
      if (is_file(layout.source_dir / candidate)) return {layout.source_dir / candidate, {}};
    }
  }
  std::string_view rest = layout.search_path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / HELPER_NAME;
    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return {candidate, {}};
  }
  return problem(QStringLiteral("usbcap not found. Build tools/usbcap into bin/ (see README)."));
}

// The text of a listing value: strings as they are, none for a missing value or null, any other
// value in its JSON form.
QString text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return qs(it->get_ref<const std::string&>());
  return qs(it->dump());
}

// Runs `usbcap devices` and gives its standard output; none when it could not be started, did
// not end within `limit` (it is killed then) or wrote more than any listing could be.
std::optional<std::string> query_devices(
    const fs::path& helper, const std::vector<std::pair<std::string, std::string>>& env,
    Seconds limit) {
  try {
    sys::SpawnOptions options;
    options.exe = helper.string();
    options.argv = {helper.string(), "devices"};
    options.env = env;
    sys::CollectedRun run = sys::run_collecting(std::move(options), limit, MAX_LISTING_BYTES);
    if (run.timed_out || run.truncated) return std::nullopt;
    return std::move(run.out);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool valid_udid(QStringView udid) {
  if (udid.size() < 24 || udid.size() > 40) return false;
  return std::all_of(udid.begin(), udid.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F') || u == '-';
  });
}

HelperLayout HelperLayout::of_this_build() {
  HelperLayout layout;
  layout.packaged = build_info::PACKAGED;
  layout.program_dir = fs::path(QCoreApplication::applicationDirPath().toStdString());
  layout.usbcap_sha256 = std::string(USBCAP_SHA256);
  layout.libusb_sha256 = std::string(LIBUSB_SHA256);
  if (!build_info::PACKAGED) layout.source_dir = fs::path(SOURCE_DIR);
  const char* path = std::getenv("PATH");
  layout.search_path = path ? path : "";
  return layout;
}

FoundHelper find_usbcap(const HelperLayout& layout) {
  return layout.packaged ? find_packaged(layout) : find_development(layout);
}

std::optional<std::string> sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> piece(HASH_PIECE);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) != 1) {
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  return to_hex(std::span<const std::uint8_t>(digest, len));
}

std::vector<DeviceSource::Device> detail::parse_device_list(std::string_view json) {
  std::vector<DeviceSource::Device> devices;
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // Empty output counts as an empty object, and so lists nothing either.
  if (doc.is_discarded() || !doc.is_object()) return devices;
  const auto list = doc.find("devices");
  if (list == doc.end() || !list->is_array()) return devices;
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) continue;
    const QString id = text_of(entry, "udid");
    if (!valid_udid(id)) continue;
    QString name = text_of(entry, "deviceName");
    if (name.isEmpty()) name = id;
    // Characters, not UTF-16 units: a name is never cut inside a character.
    const std::u32string chars = name.toStdU32String();
    if (chars.size() > MAX_NAME_CHARS)
      name = QString::fromStdU32String(chars.substr(0, MAX_NAME_CHARS));
    devices.push_back({id, name});
  }
  return devices;
}

// ---------------------------------------------------------------------------------------------
// HelperClosings

HelperClosings::~HelperClosings() {
  std::lock_guard lock(_entries_lock);
  _join_done();
  // Each holds what it touches and ends once its helper is gone.
  for (Entry& e : _entries) e.thread.detach();
}

bool HelperClosings::wait(Seconds limit) {
  bool all;
  {
    std::unique_lock lock(_state->lock);
    all = _state->ended.wait_for(lock, limit, [&] { return _state->running == 0; });
  }
  std::lock_guard lock(_entries_lock);
  _join_done();
  return all;
}

std::size_t HelperClosings::pending() const {
  std::lock_guard lock(_state->lock);
  return _state->running;
}

void HelperClosings::start(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(_state->lock);
    ++_state->running;
  }
  std::thread thread;
  try {
    thread = std::thread([state = _state, done, work = std::move(work)] {
      work();
      {
        std::lock_guard lock(state->lock);
        --state->running;
        done->store(true);
      }
      state->ended.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(_state->lock);
    --_state->running;
    throw;
  }
  std::lock_guard lock(_entries_lock);
  _join_done();
  _entries.push_back({std::move(thread), std::move(done)});
}

void HelperClosings::_join_done() {
  // A done thread has only its return left: joining it takes no time.
  std::erase_if(_entries, [](Entry& e) {
    if (!e.done->load()) return false;
    e.thread.join();
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// Capture

// The link from the worker threads (the run's reader, the decoder's reader) to the source. Cut
// by the destructor, so a thread that outlives the source finds nothing to emit into.
struct Capture::Relay {
  std::mutex lock;
  Capture* target = nullptr;  // guarded by lock; null once the source is gone

  // Emitting only posts an event to the GUI thread (both signals are connected queued), so
  // holding the lock for it is short.
  template <class Emit>
  void with(Emit&& emit_to) {
    std::lock_guard guard(lock);
    if (target != nullptr) emit_to(*target);
  }
};

// One start of the helper. Shared by the GUI thread (until stop) and the run's reader thread,
// which owns it to the end of the helper's close. Its address is the decoder owner of the run,
// so a reader of an earlier run can never feed a later run's stream.
// Where the sound goes: set on the GUI thread, read by each run's sound reader.
struct Capture::SoundTaps {
  std::mutex lock;
  std::shared_ptr<audio::PcmTap> tap;     // guarded by lock
  std::shared_ptr<audio::PcmTap> player;  // guarded by lock
};

struct Capture::Run {
  std::uint64_t id = 0;
  std::shared_ptr<sys::ChildProcess> proc;
  UniqueFd stdin_w;   // GUI thread only; closing it asks the helper to close the session
  UniqueFd stdout_r;  // reader thread only
  UniqueFd sound_r;   // none without sound; taken by the reader thread for the sound reader
  std::shared_ptr<decoder::DecoderHost> decoder;
  std::shared_ptr<Relay> relay;
  std::shared_ptr<SoundTaps> sound;
  Seconds close_limit{CLOSE_LIMIT};
  // Set by stop() on the GUI thread: the deadline is stored before the flag is released.
  std::atomic<MonoClock::rep> close_deadline{0};
  std::atomic<bool> stopping{false};

  MonoTime deadline() const {
    return MonoTime(MonoClock::duration(close_deadline.load(std::memory_order_relaxed)));
  }
};

Capture::Capture(QString udid, std::shared_ptr<HelperClosings> closings, QObject* parent)
    : Capture(std::move(udid), std::move(closings), Options{}, parent) {}

Capture::Capture(QString udid, std::shared_ptr<HelperClosings> closings, Options options,
                 QObject* parent)
    : DeviceSource(parent),
      _options(std::move(options)),
      _closings(closings ? std::move(closings) : std::make_shared<HelperClosings>()),
      _relay(std::make_shared<Relay>()),
      _sound(std::make_shared<SoundTaps>()) {
  this->udid = std::move(udid);
  _relay->target = this;
  // Runs on the decoder's reader thread, which may outlive this object: it holds the relay.
  _decoder = make_decoder(
      [relay = _relay](const std::string& text) {
        relay->with([&](Capture& c) { emit c._decoder_error(qs(text), QPrivateSignal()); });
      },
      {}, _options.decoder_exe);
  connect(this, &Capture::_ended, this, &Capture::_on_ended, _queued());
  connect(this, &Capture::_decoder_error, this, &Capture::status, _queued());
}

Capture::~Capture() {
  {
    std::lock_guard lock(_relay->lock);
    _relay->target = nullptr;
  }
  _stop_run();
  _decoder->stop();
}

void Capture::set_pcm_tap(std::shared_ptr<audio::PcmTap> tap) {
  std::lock_guard lock(_sound->lock);
  _sound->tap = std::move(tap);
}

void Capture::set_sound_output(std::shared_ptr<audio::PcmTap> player) {
  std::lock_guard lock(_sound->lock);
  _sound->player = std::move(player);
}

long Capture::helper_pid() const {
  return _run ? static_cast<long>(_run->proc->pid()) : 0;
}

std::vector<DeviceSource::Device> Capture::list_devices() {
  const FoundHelper helper = find_usbcap(_options.layout);
  if (!helper.path) return {};
  const std::optional<std::string> out =
      query_devices(*helper.path, _options.helper_env, _options.list_limit);
  return out ? detail::parse_device_list(*out) : std::vector<Device>{};
}

void Capture::start() {
  if (_run) return;
  const FoundHelper helper = find_usbcap(_options.layout);
  if (!helper.path) {
    emit status(helper.problem);
    return;
  }
  std::vector<std::string> argv{helper.path->string(), "stream", "--pipe", "-"};
  if (!udid.isEmpty()) {
    if (!valid_udid(udid)) {
      emit status(QStringLiteral("Invalid device id."));
      return;
    }
    argv.push_back("--udid");
    argv.push_back(udid.toStdString());
  }
  if (_options.sound) {
    argv.push_back("--audio-fd");
    argv.push_back(std::to_string(SOUND_FD));
  }

  auto run = std::make_shared<Run>();
  // The decoder first: a helper started for a decoder that cannot run would switch the phone
  // into its capture configuration for nothing.
  QString reason;
  try {
    if (!_decoder->configure(run.get(), STREAM_MAX_DIM, STREAM_MAX_DIM)) {
      reason = QStringLiteral("no decoder process could be started");
    }
  } catch (const std::exception& e) {
    reason = qs(e.what());
  }
  if (!reason.isEmpty()) {
    _decoder->stop();
    emit status(QStringLiteral("Could not start the video decoder: %1").arg(reason));
    return;
  }

  UniqueFd sound_r;
  try {
    sys::Pipe in = sys::make_pipe();
    sys::Pipe out = sys::make_pipe();
    sys::SpawnOptions options;
    options.exe = helper.path->string();
    options.argv = std::move(argv);
    options.stdin_fd = in.read.get();
    options.stdout_fd = out.write.get();
    // Not read while streaming: the end of the output is all the source needs to know.
    options.stderr_fd = sys::DEV_NULL;
    options.env = _options.helper_env;
    sys::Pipe sound;
    if (_options.sound) {
      sound = sys::make_pipe();
      options.extra_fds.push_back(sound.write.get());  // SOUND_FD, the first extra descriptor
    }
    run->proc = sys::ChildProcess::spawn(options);
    run->stdin_w = std::move(in.write);
    run->stdout_r = std::move(out.read);
    sound_r = std::move(sound.read);
  } catch (const std::system_error& e) {
    _decoder->stop();
    emit status(QStringLiteral("Failed to launch usbcap: %1").arg(qs(e.code().message())));
    return;
  }
  run->id = ++_run_id;
  run->decoder = _decoder;
  run->relay = _relay;
  run->sound = _sound;
  run->close_limit = _options.close_limit;
  try {
    run->sound_r = std::move(sound_r);
    _closings->start([run] { _pump(run); });
  } catch (const std::system_error& e) {
    run->proc->kill();
    run->proc->wait_for(KILL_WAIT);
    _decoder->stop();
    emit status(QStringLiteral("Failed to launch usbcap: %1").arg(qs(e.code().message())));
    return;
  }
  _run = std::move(run);
  emit running_changed(true);
  emit status(QStringLiteral("Streaming from device…"));
}

void Capture::stop() {
  _stop_run();
  _decoder->stop();
  slot->clear();
  emit disconnected();
  emit running_changed(false);
}

void Capture::_stop_run() {
  const std::shared_ptr<Run> run = std::exchange(_run, nullptr);
  ++_run_id;  // the end signal of the run, when it comes, is stale from here on
  if (!run) return;
  run->close_deadline.store((mono_now() + ticks(run->close_limit)).time_since_epoch().count(),
                            std::memory_order_relaxed);
  run->stopping.store(true, std::memory_order_release);
  run->stdin_w.reset();
}

void Capture::_on_ended(quint64 run_id) {
  // The event was emitted under the relay's lock; Qt's queue orders this slot after it, but its
  // locking is invisible to ThreadSanitizer, and taking the lock states the order for it.
  { std::lock_guard lock(_relay->lock); }
  if (run_id != _run_id || !_run) return;
  stop();
  emit status(QStringLiteral("USB stream ended."));
}

void Capture::_pump(const std::shared_ptr<Run>& run) {
  sys::set_thread_name("usbcap-reader");
  // The sound reader is part of this run: it ends at the stop or when the helper exits, and
  // is joined below, so the run has ended only when both have.
  std::thread sound;
  if (run->sound_r) {
    try {
      sound = std::thread(_pump_sound, run, std::move(run->sound_r));
    } catch (const std::system_error&) {
      // No thread for it: the picture goes on without sound, and the helper drops it.
    }
  }
  std::vector<std::uint8_t> piece(PUMP_PIECE);
  const int fd = run->stdout_r.get();
  for (;;) {
    const MonoTime now = mono_now();
    MonoTime until = now + ticks(POLL_SLICE);
    if (run->stopping.load(std::memory_order_acquire)) {
      const MonoTime deadline = run->deadline();
      if (now >= deadline) break;  // the close overstayed: the helper is killed below
      until = std::min(until, deadline);
    }
    try {
      if (sys::wait_fd(fd, false, until) == sys::Ready::timeout) continue;
    } catch (const std::system_error&) {
      break;
    }
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // Once stopped, the output is only drained: the helper still writes what the device sends
    // while the session closes, and a pipe nobody reads would hold that close up.
    if (run->stopping.load(std::memory_order_acquire)) continue;
    try {
      run->decoder->submit_raw(
          run.get(), std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
    } catch (const std::exception&) {
      break;
    }
  }
  // Always reported: the GUI thread drops the end of a run it has already stopped.
  run->relay->with([&](Capture& c) { emit c._ended(run->id, QPrivateSignal()); });

  // The helper closed its output (it is exiting) or overstayed its close.
  Seconds left = run->close_limit;
  if (run->stopping.load(std::memory_order_acquire)) left = run->deadline() - mono_now();
  if (!run->proc->wait_for(std::max(left, Seconds(0.0)))) {
    run->proc->kill();
    run->proc->wait_for(KILL_WAIT);
  }
  // The helper is gone, and with it the pipe's writer: the sound reader is at its end.
  if (sound.joinable()) sound.join();
}

void Capture::_pump_sound(const std::shared_ptr<Run>& run, UniqueFd fd) {
  sys::set_thread_name("usbcap-audio");
  constexpr std::size_t FRAME_BYTES = audio::CHANNELS * sizeof(std::int16_t);
  std::vector<std::uint8_t> bytes(SOUND_PIECE);
  std::vector<std::int16_t> pcm(SOUND_PIECE / sizeof(std::int16_t));
  std::size_t held = 0;  // bytes of a frame the last read cut short, at the start of `bytes`
  // Sound is only wanted until the stop: the helper drops what it cannot write, so the pipe
  // needs no draining while it closes the device.
  while (!run->stopping.load(std::memory_order_acquire)) {
    try {
      if (sys::wait_fd(fd.get(), false, mono_now() + ticks(POLL_SLICE)) == sys::Ready::timeout)
        continue;
    } catch (const std::system_error&) {
      break;
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + held, bytes.size() - held);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const MonoTime arrival = mono_now();
    const std::size_t have = held + static_cast<std::size_t>(n);
    const std::size_t whole = have - have % FRAME_BYTES;
    // Little-endian on the wire, as on every platform this runs on; copied rather than cast,
    // as the bytes carry no alignment.
    std::memcpy(pcm.data(), bytes.data(), whole);
    held = have - whole;
    std::memmove(bytes.data(), bytes.data() + whole, held);
    if (whole == 0) continue;
    std::shared_ptr<audio::PcmTap> tap, player;
    {
      std::lock_guard lock(run->sound->lock);
      tap = run->sound->tap;
      player = run->sound->player;
    }
    const std::span<const std::int16_t> block(pcm.data(), whole / sizeof(std::int16_t));
    if (player) player->on_pcm(block, arrival);
    if (tap) tap->on_pcm(block, arrival);
  }
}

}  // namespace orvella::capture
