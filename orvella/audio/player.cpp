#include "orvella/audio/player.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

namespace orvella::audio {
namespace {

constexpr int BYTES_PER_FRAME = CHANNELS * 2;
constexpr std::chrono::milliseconds END_WAIT{2000};

const QString NO_DEVICE = QString::fromUtf8(NO_OUTPUT_TEXT);
const QString DEVICE_GONE = QString::fromUtf8(OUTPUT_GONE_TEXT);

int frames_of(Seconds s) {
  return static_cast<int>(std::lround(s.count() * SAMPLE_RATE));
}

}  // namespace

// What the GUI thread and the playback thread share; the playback thread may outlive the
// Player when it cannot be ended in time.
struct Player::Shared {
  explicit Shared(const PlayoutOptions& o) : playout(o) {}

  Playout playout;
  // mono_now() of the last block, as the clock's count; 0 before the first.
  std::atomic<MonoClock::rep> last_sound{0};
  // The end of the playback thread goes through these two flags rather than through Qt's
  // queued calls and thread join, whose locks ThreadSanitizer cannot see in Debian's Qt: the
  // Player asks with `stop`, the engine's next tick ends it and sets `engine_ended` after its
  // last touch of the engine, which the Player reads after the join.
  std::atomic<bool> stop{false};
  std::atomic<bool> engine_ended{false};

  std::mutex lock;
  Player* target = nullptr;  // guarded by lock; null once the Player is gone
  QString device;            // guarded by lock

  void report(const QString& text) {
    std::lock_guard guard(lock);
    if (target != nullptr) emit target->status(text);
  }
  void set_device(const QString& name) {
    std::lock_guard guard(lock);
    device = name;
  }
};

class Player::Input : public PcmTap {
 public:
  explicit Input(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}
  void on_pcm(std::span<const std::int16_t> pcm, MonoTime arrival) override {
    _shared->playout.push(pcm);
    _shared->last_sound.store(arrival.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  const std::shared_ptr<Shared> _shared;
};

// Lives on the playback thread: owns the sound output and tops it up on a timer.
class Player::Engine : public QObject {
 public:
  Engine(std::shared_ptr<Shared> shared, const PlayerOptions& options)
      : _shared(std::move(shared)), _options(options) {}

  void begin() {
    _timer = new QTimer(this);
    _timer->setTimerType(Qt::PreciseTimer);
    _timer->setInterval(std::max(1, static_cast<int>(_options.tick.count() * 1000)));
    connect(_timer, &QTimer::timeout, this, [this] { _tick(); });
    _timer->start();
  }

  void end() {
    if (_timer != nullptr) _timer->stop();
    _close();
  }

 private:
  void _tick() {
    if (_shared->stop.load(std::memory_order_acquire)) {
      end();
      _shared->engine_ended.store(true, std::memory_order_release);
      QThread::currentThread()->quit();
      return;
    }
    const MonoTime now = mono_now();
    const MonoClock::rep last = _shared->last_sound.load(std::memory_order_relaxed);
    const bool sounding =
        last != 0 && now - MonoTime(MonoClock::duration(last)) < ticks(_options.idle);
    if (_sink == nullptr) {
      if (sounding && now >= _next_try) _open(now);
      return;
    }
    if (!sounding) {
      // The source stopped or went quiet (what it sent last has long been played): give the
      // device back.
      _close();
      _failed = false;
      return;
    }
    const qint64 free_bytes = _sink->bytesFree();
    if ((_sink->state() == QAudio::StoppedState && _sink->error() != QAudio::NoError) ||
        free_bytes < 0 || _stalled(now, free_bytes)) {
      _lost(now);
      return;
    }
    const int free_frames = static_cast<int>(free_bytes / BYTES_PER_FRAME);
    if (free_frames <= 0) return;
    const int queued = std::max(0, _sink_frames - free_frames);
    _buffer.resize(static_cast<std::size_t>(free_frames) * CHANNELS);
    _shared->playout.pull(_buffer, static_cast<std::size_t>(queued));
    _io->write(reinterpret_cast<const char*>(_buffer.data()),
               static_cast<qint64>(_buffer.size() * sizeof(std::int16_t)));
  }

  // A sink that stays full while its played time stands still has lost its device.
  bool _stalled(MonoTime now, qint64 free_bytes) {
    const qint64 played = _sink->processedUSecs();
    if (played != _played || free_bytes > 0) {
      _played = played;
      _played_at = now;
      return false;
    }
    return now - _played_at > ticks(_options.stall);
  }

  void _open(MonoTime now) {
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
      _fail(now, NO_DEVICE);
      return;
    }
    QAudioFormat format;
    format.setSampleRate(SAMPLE_RATE);
    format.setChannelCount(CHANNELS);
    format.setSampleFormat(QAudioFormat::Int16);
    auto sink = std::make_unique<QAudioSink>(device, format);
    sink->setBufferSize(static_cast<qsizetype>(frames_of(_options.sink_buffer)) * BYTES_PER_FRAME);
    QIODevice* io = sink->start();
    if (io == nullptr || sink->error() == QAudio::OpenError ||
        sink->error() == QAudio::FatalError) {
      _fail(now, NO_DEVICE);
      return;
    }
    _sink = std::move(sink);
    _io = io;
    _sink_frames = static_cast<int>(_sink->bufferSize() / BYTES_PER_FRAME);
    _played = -1;
    _played_at = now;
    // A new output runs on a clock of its own: what was learnt of the old one is void, and
    // the sound starts again exactly one target behind its arrival.
    _shared->playout.reset();
    _shared->set_device(device.description());
    if (_failed) {
      _shared->report(QString::fromUtf8(OUTPUT_BACK_TEXT) + device.description() + '.');
      _failed = false;
    }
  }

  void _fail(MonoTime now, const QString& text) {
    _next_try = now + ticks(_options.retry);
    if (_failed) return;  // said once until it plays again
    _failed = true;
    _shared->report(text);
  }

  void _lost(MonoTime now) {
    _close();
    _fail(now, DEVICE_GONE);
  }

  void _close() {
    if (_sink == nullptr) return;
    _sink->stop();
    _sink.reset();
    _io = nullptr;
    _shared->set_device({});
  }

  const std::shared_ptr<Shared> _shared;
  const PlayerOptions _options;
  QTimer* _timer = nullptr;
  std::unique_ptr<QAudioSink> _sink;
  QIODevice* _io = nullptr;  // owned by _sink
  int _sink_frames = 0;
  std::vector<std::int16_t> _buffer;
  qint64 _played = -1;
  MonoTime _played_at;
  MonoTime _next_try;
  bool _failed = false;  // a failure was reported and nothing has played since
};

Player::Player(PlayerOptions options, QObject* parent)
    : QObject(parent),
      _shared(std::make_shared<Shared>(options.playout)),
      _input(std::make_shared<Input>(_shared)) {
  _shared->target = this;
  _thread = new QThread();
  _thread->setObjectName(QStringLiteral("audio-player"));
  _engine = new Engine(_shared, options);
  _engine->moveToThread(_thread);
  connect(_thread, &QThread::started, _engine, [engine = _engine] { engine->begin(); });
  _thread->start();
}

Player::~Player() {
  {
    std::lock_guard guard(_shared->lock);
    _shared->target = nullptr;
  }
  // The engine's next tick ends it and its thread.
  _shared->stop.store(true, std::memory_order_release);
  if (_thread->wait(QDeadlineTimer(END_WAIT)) &&
      _shared->engine_ended.load(std::memory_order_acquire)) {
    delete _engine;
    delete _thread;
    return;
  }
  // A sound server that does not answer: the thread holds what it touches, so it may go on
  // alone rather than hold up the program's exit.
  std::fprintf(stderr, "orvella: the audio player thread did not end in time\n");
}

void Player::set_volume(float volume) {
  _volume = std::clamp(volume, 0.0f, 1.0f);
  _apply_gain();
}

void Player::set_muted(bool muted) {
  _muted = muted;
  _apply_gain();
}

void Player::_apply_gain() {
  _shared->playout.set_gain(_muted ? 0.0f : _volume);
}

PlayoutStats Player::stats() const {
  return _shared->playout.stats();
}

QString Player::device() const {
  std::lock_guard guard(_shared->lock);
  return _shared->device;
}

}  // namespace orvella::audio
