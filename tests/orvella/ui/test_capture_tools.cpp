// Snapshot and recording on the offscreen platform, with the real network source on loopback,
// ovl1-phone as the phone and the real decoder child; the files are read back with ffprobe.

#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QTransform>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "orvella/capture/network.h"
#include "orvella/ui/capture_tools.h"
#include "orvella/ui/floating_device.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/main_window.h"
#include "orvella/ui/profiles.h"
#include "orvella/ui/snapshot.h"
#include "orvella/ui/view_recorder.h"
#include "tests/support/ffprobe.h"
#include "tests/support/local_pc.h"
#include "tests/support/phone_runner.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/run_program.h"
#include "tests/support/sound_file.h"
#include "tests/support/temp_dir.h"

namespace orvella::ui {
namespace {

using receiver::test::PhoneRun;
using testing_support::free_port;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr int PHONE_MS = 60000;

using testing_support::Probe;

Probe probe(const QString& file) {
  return testing_support::probe(file.toStdString());
}

QStringList files_in(const QString& folder, const QString& pattern) {
  QStringList out;
  for (const QString& name : QDir(folder).entryList({pattern}, QDir::Files, QDir::Name)) {
    out << QDir(folder).filePath(name);
  }
  return out;
}

// Pixels of `a` at (ox + x, oy + y) that differ from `b` at (x, y) by more than one step in a
// colour channel, over the middle half of `b` in each direction.
int mismatches(const QImage& a, int ox, int oy, const QImage& b) {
  int bad = 0;
  for (int y = b.height() / 4; y < b.height() * 3 / 4; ++y) {
    for (int x = b.width() / 4; x < b.width() * 3 / 4; ++x) {
      const QRgb p = a.pixel(ox + x, oy + y);
      const QRgb q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 1 || std::abs(qGreen(p) - qGreen(q)) > 1 ||
          std::abs(qBlue(p) - qBlue(q)) > 1 || qAlpha(p) != 255) {
        ++bad;
      }
    }
  }
  return bad;
}

// The network source as one with sound: while a tap is set, a thread of its own hands it a
// 1 kHz tone at -6 dBFS in 10 ms blocks, in real time, as the USB source's audio reader does.
class SoundingSource final : public capture::NetworkCapture {
 public:
  using NetworkCapture::NetworkCapture;
  ~SoundingSource() override {
    _reader.request_stop();
    _reader.join();
  }
  bool has_sound() const override { return true; }
  void set_pcm_tap(std::shared_ptr<audio::PcmTap> tap) override {
    std::lock_guard g(_lock);
    _tap = std::move(tap);
  }
  bool tapped() {
    std::lock_guard g(_lock);
    return _tap != nullptr;
  }

 private:
  void _read(std::stop_token stop) {
    std::int64_t block = 0;
    MonoTime next = mono_now();
    while (!stop.stop_requested()) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      const auto pcm = testing_support::tone(1000, 0.5, block++ * 480, 480);
      std::lock_guard g(_lock);
      if (_tap) _tap->on_pcm(pcm, mono_now());
    }
  }
  std::mutex _lock;
  std::shared_ptr<audio::PcmTap> _tap;  // guarded by _lock
  std::jthread _reader{[this](std::stop_token stop) { _read(stop); }};
};

// A window with a frame view, the network source and the capture tools, as the main window
// puts them together, with the files going to a temporary folder.
struct Rig {
  std::unique_ptr<capture::NetworkCapture> source;
  std::unique_ptr<QMainWindow> window;  // destroyed first: the tools finish their files
  FrameView* view = nullptr;
  CaptureTools* tools = nullptr;
  QStringList statuses;

  Rig(int port, const std::filesystem::path& out, bool sound = false) {
    source = sound ? std::make_unique<SoundingSource>(port, std::nullopt, true)
                   : std::make_unique<capture::NetworkCapture>(port, std::nullopt, true);
    window = std::make_unique<QMainWindow>();
    view = new FrameView(*find_profile(DEFAULT_PROFILE), window.get());
    window->setCentralWidget(view);
    window->resize(520, 980);
    QObject::connect(source.get(), &capture::Source::frame_ready, view, &FrameView::set_frame);
    QObject::connect(source.get(), &capture::Source::disconnected, view, &FrameView::clear_frame);
    QObject::connect(source.get(), &capture::Source::orientation_changed, view,
                     &FrameView::set_orientation);
    FrameView* v = view;
    tools = new CaptureTools(window.get(), [v] { return v; });
    tools->pictures_folder = QString::fromStdString((out / "Pictures").string());
    tools->videos_folder = QString::fromStdString((out / "Videos").string());
    tools->set_source(source.get());
    QObject::connect(tools, &CaptureTools::status, [this](const QString& s) { statuses << s; });
    window->show();
    source->start();
  }
  QString last_status() const { return statuses.isEmpty() ? QString() : statuses.back(); }
  QLabel* record_label() const { return window->findChild<QLabel*>("record_label"); }
  void record(CaptureTools::Kind kind) {
    (kind == CaptureTools::Kind::as_shown ? tools->as_shown_action() : tools->phone_stream_action())
        ->setChecked(true);
    tools->record_action()->trigger();
  }
};

bool ready(const std::future<PhoneRun>& phone) {
  return phone.wait_for(0s) == std::future_status::ready;
}

}  // namespace

class TestCaptureTools : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _dir;

  std::vector<std::string> phone_args(int port, std::initializer_list<std::string> more) const {
    return receiver::test::phone_args(_dir->path(), port, more);
  }

 private slots:
  void initTestCase() {
    if (std::string(receiver::test::PHONE_BIN).empty()) QSKIP("ovl1-phone is not built here");
  }
  void init() {
    _dir = std::make_unique<TempDir>();
    qputenv("ORVELLA_DATA_DIR", QByteArray::fromStdString(_dir->path().string()));
  }
  void cleanup() {
    qunsetenv("ORVELLA_DATA_DIR");
    _dir.reset();
  }

  void snapshot_shows_the_decoded_picture_one_to_one_data() {
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("rotation");
    QTest::newRow("upright") << 0 << 0;
    QTest::newRow("landscape left") << 1 << 270;
    QTest::newRow("upside down") << 3 << 180;
  }
  void snapshot_shows_the_decoded_picture_one_to_one() {
    QFETCH(int, orientation);
    QFETCH(int, rotation);
    const int port = free_port();
    Rig rig(port, _dir->path());
    auto phone = receiver::test::start_phone(phone_args(
        port,
        {"--size", "390x844", "--seconds", "4", "--orientation", std::to_string(orientation)}));
    QTRY_VERIFY_WITH_TIMEOUT(rig.view->frame() && rig.view->rotation() == rotation, PHONE_MS);

    const QImage frame = *rig.view->frame();
    const QImage snap = render_snapshot(*rig.view);
    // The decoder delivers the picture turned already: the snapshot turns nothing again.
    QCOMPARE(rig.view->picture_turn(), rotation);
    const QImage turned =
        frame.transformed(QTransform().rotate(rotation - rig.view->picture_turn()));
    QDir().mkpath(QStringLiteral(ORVELLA_UI_RENDER_DIR));
    snap.save(QStringLiteral(ORVELLA_UI_RENDER_DIR "/snapshot_%1.png").arg(rotation));
    const DeviceProfile& p = rig.view->profile();
    // The screen just fits inside the turned picture; the device around it, plus the
    // painter's 2 % margin on each side, makes the picture's size.
    const bool lying = rotation % 180 != 0;
    const double sw = lying ? p.screen_h : p.screen_w, sh = lying ? p.screen_w : p.screen_h;
    const double scale = std::min(turned.width() / sw, turned.height() / sh);
    const double b = 2 * p.bezel * p.screen_w * scale;
    QVERIFY(std::abs(snap.width() - (sw * scale + b) / 0.96) <= 2);
    QVERIFY(std::abs(snap.height() - (sh * scale + b) / 0.96) <= 2);
    for (QPoint corner : {QPoint(0, 0), QPoint(snap.width() - 1, 0), QPoint(0, snap.height() - 1),
                          QPoint(snap.width() - 1, snap.height() - 1)}) {
      QCOMPARE(snap.pixelColor(corner).alpha(), 0);
    }
    QCOMPARE(mismatches(snap, (snap.width() - turned.width()) / 2,
                        (snap.height() - turned.height()) / 2, turned),
             0);

    // The toolbar entry writes the same rendering as a PNG and puts it on the clipboard.
    rig.tools->snapshot_action()->trigger();
    const QStringList pngs = files_in(rig.tools->pictures_folder, "Orvella *.png");
    QCOMPARE(pngs.size(), 1);
    QCOMPARE(rig.last_status(), QStringLiteral("Snapshot saved to %1 and copied to the clipboard.")
                                    .arg(QDir::toNativeSeparators(pngs[0])));
    const QImage saved(pngs[0]);
    QCOMPARE(saved.size(), snap.size());
    QCOMPARE(QApplication::clipboard()->image().convertToFormat(QImage::Format_ARGB32),
             saved.convertToFormat(QImage::Format_ARGB32));
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
  }

  void snapshot_without_a_picture_is_a_black_screen_at_native_size() {
    FrameView view(*find_profile(DEFAULT_PROFILE));
    const QImage snap = render_snapshot(view);
    const DeviceProfile& p = view.profile();
    QVERIFY(std::abs(snap.width() - p.screen_w * (1 + 2 * p.bezel) / 0.96) <= 2);
    QCOMPARE(snap.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(snap.pixelColor(snap.width() / 2, snap.height() / 2), QColor(Qt::black));
  }

  // Five seconds of phone stream with a turn to landscape at 2.5 s: the file before the turn
  // is upright, the one after carries the quarter turn and starts at the IDR at 3 s, and the
  // phone leaving finishes it. The receiving path loses nothing meanwhile.
  void phone_stream_splits_at_a_turn() {
    const int port = free_port();
    Rig rig(port, _dir->path());
    rig.record(CaptureTools::Kind::phone_stream);
    QVERIFY(rig.tools->recording());
    QVERIFY(rig.record_label()->isVisible());
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--size", "240x320", "--fps", "30", "--gop", "30", "--seconds", "5",
                          "--rotate-every", "2.5", "--turns", "1"}));
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
    const PhoneRun run = phone.get();
    QCOMPARE(run.status, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.tools->recording(), 10000);
    QVERIFY(!rig.record_label()->isVisible());
    QVERIFY(!rig.tools->record_action()->isChecked());

    QStringList mp4 = files_in(rig.tools->videos_folder, "Orvella *.mp4");
    QCOMPARE(mp4.size(), 2);
    // "… (2).mp4" sorts before "….mp4".
    std::swap(mp4[0], mp4[1]);
    QVERIFY(mp4[1].endsWith(" (2).mp4"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.last_status(),
                              "Recording saved: " + QDir::toNativeSeparators(mp4[1]), 5000);
    const Probe first = probe(mp4[0]);
    const Probe second = probe(mp4[1]);
    // Exactly the 75 pictures before the turn: the turn reaches the recorder between units.
    QCOMPARE(first.frames, 75);
    QCOMPARE(std::tie(first.width, first.height, first.rotation), std::tuple(240, 320, 0));
    QCOMPARE(second.frames, 60);
    QCOMPARE(std::tie(second.width, second.height, second.rotation), std::tuple(240, 320, 90));

    const auto sent = run.summary["sent"]["aus"].get<std::int64_t>();
    QCOMPARE(rig.source->stats()->aus.load(), sent);
    QCOMPARE(rig.source->stats()->aus_dropped.load(), std::int64_t{0});
  }

  void an_unwritable_folder_stops_the_recording_with_a_status() {
    const int port = free_port();
    Rig rig(port, _dir->path());
    std::ofstream(_dir->path() / "plain-file") << "x";
    rig.tools->videos_folder = QString::fromStdString((_dir->path() / "plain-file").string());
    rig.record(CaptureTools::Kind::phone_stream);
    auto phone =
        receiver::test::start_phone(phone_args(port, {"--size", "240x320", "--seconds", "3"}));
    QTRY_VERIFY_WITH_TIMEOUT(rig.last_status().startsWith("Recording stopped: "), PHONE_MS);
    const QString file = QDir::toNativeSeparators(rig.tools->videos_folder + "/");
    QVERIFY2(rig.last_status().startsWith("Recording stopped: cannot write " + file),
             qPrintable(rig.last_status()));
    QVERIFY2(rig.last_status().endsWith(" (Not a directory)."), qPrintable(rig.last_status()));
    QVERIFY(!rig.tools->recording());
    QVERIFY(!rig.tools->record_action()->isChecked());
    QVERIFY(!rig.record_label()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
  }

  // "As shown" records the view at its size, in real time; the red dot and the time show
  // meanwhile (a rendering of the window goes to the renderings folder, to look at).
  void as_shown_records_the_view_in_real_time() {
    const int port = free_port();
    Rig rig(port, _dir->path());
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--size", "390x844", "--fps", "60", "--seconds", "4"}));
    QTRY_VERIFY_WITH_TIMEOUT(rig.view->frame().has_value(), PHONE_MS);
    QElapsedTimer clock;
    clock.start();
    rig.record(CaptureTools::Kind::as_shown);
    QVERIFY(rig.tools->view_recorder() != nullptr);
    const QSize size = rig.tools->view_recorder()->size();
    QCOMPARE(size, recording_size(rig.view->size()));
    QTest::qWait(2000);
    QVERIFY2(rig.record_label()->text().endsWith(" 00:01") ||
                 rig.record_label()->text().endsWith(" 00:02"),
             qPrintable(rig.record_label()->text()));
    QDir().mkpath(QStringLiteral(ORVELLA_UI_RENDER_DIR));
    rig.window->grab().save(QStringLiteral(ORVELLA_UI_RENDER_DIR "/recording_window.png"));
    const double seconds = clock.elapsed() / 1000.0;
    rig.tools->record_action()->trigger();
    QVERIFY(!rig.tools->recording());

    const QStringList mp4 = files_in(rig.tools->videos_folder, "Orvella * as shown.mp4");
    QCOMPARE(mp4.size(), 1);
    const Probe p = probe(mp4[0]);
    QCOMPARE(QSize(p.width, p.height), size);
    QVERIFY2(std::abs(p.duration - seconds) < 0.15 * seconds,
             qPrintable(QString("%1 s in a recording of %2 s").arg(p.duration).arg(seconds)));
    QVERIFY(p.frames >= 2);  // the first and the last at least; the rate is for the benchmark
    // The network stream has no sound, and so the file none either.
    QVERIFY(!testing_support::probe_sound(mp4[0].toStdString()).present);
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
  }

  // A source with sound hands it to either recording while it runs, and the file carries it
  // beside the pictures: the 1 kHz tone as AAC, ending with them.
  void a_source_with_sound_is_recorded_with_it_data() {
    QTest::addColumn<bool>("as_shown");
    QTest::newRow("phone stream") << false;
    QTest::newRow("as shown") << true;
  }
  void a_source_with_sound_is_recorded_with_it() {
    QFETCH(bool, as_shown);
    const auto kind = as_shown ? CaptureTools::Kind::as_shown : CaptureTools::Kind::phone_stream;
    const int port = free_port();
    Rig rig(port, _dir->path(), true);
    auto* source = static_cast<SoundingSource*>(rig.source.get());
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--size", "240x320", "--fps", "30", "--gop", "30", "--seconds", "4"}));
    QTRY_VERIFY_WITH_TIMEOUT(rig.view->frame().has_value(), PHONE_MS);
    rig.record(kind);
    QVERIFY(source->tapped());
    QTest::qWait(2500);
    rig.tools->stop_recording();
    QVERIFY(!source->tapped());
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);

    const QStringList mp4 = files_in(rig.tools->videos_folder, "Orvella *.mp4");
    QCOMPARE(mp4.size(), 1);
    const std::filesystem::path file = mp4[0].toStdString();
    const Probe video = probe(mp4[0]);
    const testing_support::SoundProbe audio = testing_support::probe_sound(file);
    QCOMPARE(QString::fromStdString(audio.codec), QString("aac"));
    QVERIFY2(video.duration > 1.0, qPrintable(QString::number(video.duration)));
    // Within a frame of the pictures' end (30 per second from the phone; "As shown" captures
    // at the pace of the view's paints, which the tools ask for at least 10 times a second).
    const double frame = as_shown ? 0.1 : 1 / 30.0;
    QVERIFY2(std::abs(audio.end - video.duration) <= frame,
             qPrintable(QString("sound %1 s, pictures %2 s").arg(audio.end).arg(video.duration)));
    QCOMPARE(testing_support::dominant_frequency(testing_support::decode_sound(file)), 1000.0);
  }

  // The main window carries the entries, and the floating window their shortcuts.
  void main_window_offers_snapshot_and_record() {
    SourceFactory sources;
    sources.usb = [] { return std::unique_ptr<capture::DeviceSource>(); };
    MainWindow w(sources, true, free_port());
    auto* bar = w.findChild<QToolBar*>("capture_toolbar");
    QVERIFY(bar != nullptr);
    QAction* snapshot = w.tools()->snapshot_action();
    QAction* record = w.tools()->record_action();
    QCOMPARE(bar->actions(), (QList<QAction*>{snapshot, record}));
    QCOMPARE(snapshot->text(), QString("Snapshot"));
    QCOMPARE(snapshot->shortcut(), QKeySequence("Ctrl+Shift+S"));
    QCOMPARE(record->text(), QString("Record"));
    QVERIFY(record->isCheckable());
    QCOMPARE(record->shortcut(), QKeySequence("Ctrl+Shift+R"));
    QVERIFY(!snapshot->toolTip().isEmpty() && !record->toolTip().isEmpty());
    QStringList kinds;
    for (QAction* a : record->menu()->actions()) kinds << a->text();
    QCOMPARE(kinds, (QStringList{"Phone stream", "As shown"}));
    QVERIFY(w.tools()->phone_stream_action()->isChecked());

    w._toggle_transparent(true);
    QVERIFY(w.float_win()->actions().contains(snapshot));
    QVERIFY(w.float_win()->actions().contains(record));
    w._toggle_transparent(false);
  }
};

ORVELLA_GUI_TEST(TestCaptureTools);

}  // namespace orvella::ui

#include "test_capture_tools.moc"
