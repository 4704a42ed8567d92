// The phone's sound end to end: the real usbcap on the simulated phone (1 kHz at -6 dBFS),
// the USB source, the main window's player and sound row, and a PulseAudio server of the
// test's own whose null output's monitor the test records.

#include <QAction>
#include <QComboBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "orvella/capture/usb.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/main_window.h"
#include "orvella/ui/sound_controls.h"
#include "tests/support/h264_test_stream.h"
#include "tests/support/local_pc.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "usbcap_runner.h"

namespace orvella::ui {

namespace fs = std::filesystem;
using testing_support::SinkMonitor;
using testing_support::SoundServer;
using testing_support::TempDir;

// One sound server and one temporary folder serve every test function. initTestCase creates them,
// and cleanupTestCase clears the environment variable and then releases them in reverse order.
class TestSoundEndToEnd : public QObject {
  Q_OBJECT

  std::unique_ptr<SoundServer> _server;
  std::unique_ptr<TempDir> _dir;

  // Half a second of what the output plays from 300 ms on, as soon as the monitor has it.
  static std::vector<std::int16_t> heard(const SinkMonitor& monitor) {
    // The window starts 300 ms after the call, after the slider or mute change just made. 24000
    // samples make the half second at 48,000 samples per second.
    const MonoTime from = mono_now() + std::chrono::milliseconds(300);
    constexpr std::size_t HALF = 24000;
    const MonoTime end = mono_now() + std::chrono::seconds(15);
    std::vector<std::int16_t> got;
    while ((got = monitor.since(from).left).size() < HALF && mono_now() < end) QTest::qWait(20);
    if (got.size() > HALF) got.resize(HALF);
    return got;
  }

 private slots:
  void initTestCase() {
    _server = std::make_unique<SoundServer>();
    // This runs before any window exists, so the player made later uses this server.
    _server->use_in_this_process();
    _dir = std::make_unique<TempDir>("orvella-sound-e2e");
    qputenv("ORVELLA_DATA_DIR", QByteArray::fromStdString((_dir->path() / "data").string()));
  }
  void cleanupTestCase() {
    qunsetenv("ORVELLA_DATA_DIR");
    _dir.reset();
    _server.reset();
  }

  void the_tone_plays_at_the_slider_level_and_mute_silences_it() {
    const fs::path clip = _dir->path() / "phone.h264";
    // A 360x640, 30 fps stream written as Annex B is the file the simulated session plays.
    const test::Bytes bytes = test::annexb(test::encode_stream(360, 640, 30));
    std::ofstream(clip, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // A steady tone: no beeps.
    const nlohmann::json device = {{"serial", "00008030001A2B3C4D5E6F70"},
                                   {"serial_nul_padding", 16},
                                   {"product", "iPhone"},
                                   {"session",
                                    {{"h264", clip.string()},
                                     {"width", 360},
                                     {"height", 640},
                                     {"fps", 30},
                                     {"audio", {{"beep_every", 0}}}}}};
    usbcap_test::Scenario scenario(
        nlohmann::json{{"transcript_messages", false}, {"devices", {device}}});
    auto closings = std::make_shared<capture::HelperClosings>();
    SourceFactory sources;
    // The factory captures scenario and closings by reference, so both have to outlive the window.
    // They do, because the window is destroyed before the function returns.
    sources.usb = [&] {
      capture::Capture::Options o;
      o.layout.program_dir = fs::path(USBCAP_BIN).parent_path();
      o.helper_env = scenario.environment();
      return std::make_unique<capture::Capture>(QString(), closings, o);
    };
    // The monitor is opened before the window, so nothing the player sends is missed.
    SinkMonitor monitor(*_server);
    auto w = std::make_unique<MainWindow>(std::move(sources), true, testing_support::free_port());
    w->show();
    auto* box = w->findChild<QComboBox*>(QStringLiteral("source_box"));
    box->setCurrentIndex(box->findData(QStringLiteral("usb")));
    w->findChild<QPushButton*>(QStringLiteral("start_btn"))->click();
    // Waits up to 30 s for a first frame and then for the player's device. Only then are sound
    // levels meaningful.
    QTRY_VERIFY_WITH_TIMEOUT(w->view()->frame().has_value(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!w->sound()->player().device().isEmpty(), 30000);

    // The slider's position, and the tone's level it gives: -6 dBFS times the cube.
    const double tone = 16384.0 / std::sqrt(2.0);
    for (const int position : {100, 50, 25}) {
      w->sound()->volume_slider()->setValue(position);
      const std::vector<std::int16_t> played = heard(monitor);
      const double expected = tone * std::pow(position / 100.0, 3);
      const double got = SinkMonitor::level(played);
      QVERIFY2(
          std::abs(20 * std::log10(got / expected)) < 0.5,
          qPrintable(
              QStringLiteral("slider %1: %2, expected %3").arg(position).arg(got).arg(expected)));
      // Of the candidate frequencies, 1 kHz must be the strongest.
      QCOMPARE(SinkMonitor::strongest(played, {500, 1000, 2000, 3000}), 1000.0);
    }

    QTest::keyClick(w.get(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(!w->sound()->sound_action()->isChecked());
    // Muting must give exact digital silence, not merely a low level.
    QCOMPARE(SinkMonitor::rms(heard(monitor)), 0.0);
    // The picture went on meanwhile.
    QVERIFY(w->view()->frame().has_value());
    QTest::keyClick(w.get(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    // After unmuting, the level must exceed 90% of the position-25 level: 11585 x 0.015625 x 0.9,
    // about 163.
    QVERIFY(SinkMonitor::level(heard(monitor)) > tone * std::pow(0.25, 3) * 0.9);

    w->findChild<QPushButton*>(QStringLiteral("start_btn"))->click();
    w.reset();
    // The helper processes are waited on through closings after the window is gone, with
    // capture::EXIT_WAIT as the limit.
    QVERIFY(closings->wait(capture::EXIT_WAIT));
  }
};
ORVELLA_GUI_TEST(TestSoundEndToEnd);

}  // namespace orvella::ui

#include "test_sound_e2e.moc"
