// The player against a PulseAudio server of the test's own: what reaches the null output's
// monitor is the tone the test feeds, at the volume set; an output that goes away and comes
// back; and a process with no sound server at all.

#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "orvella/audio/player.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/sound_server.h"

namespace orvella::audio {
namespace {

using testing_support::SinkMonitor;
using testing_support::SoundServer;
using testing_support::TempDir;

constexpr int WAIT_MS = 15000;
// A 1 kHz sine at -6 dBFS: its RMS.
const double TONE_RMS = 16384.0 / std::sqrt(2.0);

// Feeds `input` a 1 kHz sine at -6 dBFS in 10 ms blocks at the pace of the clock, as the USB
// source would, until destroyed.
class ToneFeeder {
 public:
  explicit ToneFeeder(std::shared_ptr<PcmTap> input)
      : _thread([this, input = std::move(input)] {
          std::vector<std::int16_t> block(480 * CHANNELS);
          std::int64_t frame = 0;
          MonoTime next = mono_now();
          while (!_stop) {
            for (std::size_t f = 0; f < 480; ++f, ++frame) {
              const auto v = static_cast<std::int16_t>(
                  std::lround(16384.0 * std::sin(2 * M_PI * 1000.0 * frame / SAMPLE_RATE)));
              block[2 * f] = block[2 * f + 1] = v;
            }
            input->on_pcm(block, mono_now());
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~ToneFeeder() {
    _stop = true;
    _thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// The last half second the output played.
std::vector<std::int16_t> last_half_second(const SinkMonitor& monitor) {
  return monitor.since(mono_now() - std::chrono::milliseconds(500)).left;
}

// The player's status texts as they reach this (the GUI) thread.
class StatusLog : public QObject {
 public:
  explicit StatusLog(Player& player) {
    connect(&player, &Player::status, this, [this](const QString& text) { texts << text; });
  }
  QStringList texts;
};

double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

}  // namespace

class TestPlayer : public QObject {
  Q_OBJECT

  std::unique_ptr<SoundServer> _server;

 private slots:
  void initTestCase() {
    _server = std::make_unique<SoundServer>();
    _server->use_in_this_process();
  }
  void cleanupTestCase() { _server.reset(); }

  void plays_the_tone_at_the_volume_set_data() {
    QTest::addColumn<float>("volume");
    QTest::addColumn<bool>("muted");
    QTest::newRow("full") << 1.0f << false;
    QTest::newRow("half") << 0.5f << false;
    QTest::newRow("a tenth") << 0.1f << false;
    QTest::newRow("muted") << 1.0f << true;
  }
  void plays_the_tone_at_the_volume_set() {
    QFETCH(float, volume);
    QFETCH(bool, muted);
    SinkMonitor monitor(*_server);
    Player player;
    player.set_volume(volume);
    player.set_muted(muted);
    StatusLog log(player);
    QStringList& statuses = log.texts;
    ToneFeeder feeder(player.input());
    QTRY_VERIFY_WITH_TIMEOUT(!player.device().isEmpty(), WAIT_MS);
    QTest::qWait(1000);
    const std::vector<std::int16_t> played = last_half_second(monitor);
    QVERIFY(played.size() > 20000);
    const double rms = SinkMonitor::rms(played);
    if (muted) {
      QCOMPARE(rms, 0.0);
    } else {
      QVERIFY2(std::abs(db(rms / (TONE_RMS * volume))) < 0.5, qPrintable(QString::number(rms)));
      QCOMPARE(SinkMonitor::strongest(played, {500, 1000, 2000, 3000}), 1000.0);
    }
    QCOMPARE(player.stats().underruns, std::uint64_t{0});
    QCOMPARE(statuses, QStringList());  // a working output is nothing to report
  }

  // Unmuting brings the sound back within a few milliseconds, on the running stream.
  void mute_silences_and_unmute_brings_the_tone_back() {
    SinkMonitor monitor(*_server);
    Player player;
    ToneFeeder feeder(player.input());
    QTRY_VERIFY_WITH_TIMEOUT(!player.device().isEmpty(), WAIT_MS);
    QTest::qWait(600);
    QVERIFY(SinkMonitor::rms(last_half_second(monitor)) > TONE_RMS * 0.9);
    player.set_muted(true);
    QTest::qWait(600);
    QCOMPARE(SinkMonitor::rms(last_half_second(monitor)), 0.0);
    player.set_muted(false);
    QTest::qWait(600);
    QVERIFY(SinkMonitor::rms(last_half_second(monitor)) > TONE_RMS * 0.9);
  }

  // Pulling out the output (its sink removed from the server) is reported; the player keeps
  // taking sound without blocking, and plays on the output once it is back.
  void an_output_that_goes_away_is_used_again_when_it_comes_back() {
    PlayerOptions o;
    o.retry = Seconds(0.2);
    o.stall = Seconds(0.3);
    Player player(o);
    StatusLog log(player);
    QStringList& statuses = log.texts;
    auto feeder = std::make_unique<ToneFeeder>(player.input());
    QTRY_VERIFY_WITH_TIMEOUT(!player.device().isEmpty(), WAIT_MS);
    _server->remove_sink();
    QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty(), WAIT_MS);
    QCOMPARE(statuses.takeFirst(), QString::fromUtf8(OUTPUT_GONE_TEXT));
    QVERIFY(player.device().isEmpty());
    QTest::qWait(500);
    QVERIFY(statuses.isEmpty());  // said once, not at every retry

    _server->add_sink();
    SinkMonitor monitor(*_server);
    QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty(), WAIT_MS);
    QCOMPARE(statuses.takeFirst(), QString::fromUtf8(OUTPUT_BACK_TEXT) + player.device() + '.');
    QTest::qWait(1000);
    const std::vector<std::int16_t> played = last_half_second(monitor);
    QVERIFY(std::abs(db(SinkMonitor::rms(played) / TONE_RMS)) < 0.5);
    QCOMPARE(SinkMonitor::strongest(played, {500, 1000, 2000}), 1000.0);

    // Once the sound stops, the output is given back.
    feeder.reset();
    QTRY_VERIFY_WITH_TIMEOUT(player.device().isEmpty(), WAIT_MS);
  }
};
ORVELLA_GUI_TEST(TestPlayer);

// Run in a process of its own (see CMakeLists.txt): the sound server named does not exist.
class TestPlayerWithoutServer : public QObject {
  Q_OBJECT

  TempDir _dir{"orvella-no-sound"};

 private slots:
  void initTestCase() {
    const std::string nowhere = "unix:" + (_dir.path() / "no-server").string();
    ::setenv("PULSE_SERVER", nowhere.c_str(), 1);
  }

  void no_output_is_reported_once_and_sound_is_taken_without_blocking() {
    PlayerOptions o;
    o.retry = Seconds(0.1);
    Player player(o);
    StatusLog log(player);
    QStringList& statuses = log.texts;
    // Ten seconds of sound handed over at once: taken at once, kept within capacity.
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(SAMPLE_RATE) * CHANNELS, 1000);
    for (int i = 0; i < 10; ++i) player.input()->on_pcm(pcm, mono_now());
    QVERIFY(player.stats().dropped_frames > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty(), WAIT_MS);
    QCOMPARE(statuses.takeFirst(), QString::fromUtf8(NO_OUTPUT_TEXT));
    QTest::qWait(500);
    QVERIFY(statuses.isEmpty());
    QVERIFY(player.device().isEmpty());
  }
};
ORVELLA_GUI_TEST(TestPlayerWithoutServer);

}  // namespace orvella::audio

#include "test_player.moc"
