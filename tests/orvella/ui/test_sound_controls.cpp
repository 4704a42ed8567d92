// The sound row of the main window with fake USB sources (one with sound, one without) and the
// real network source: the Sound toggle and its tooltip follow the source, the slider sets the
// player's volume, and Ctrl+Shift+M toggles the sound in the main window and the floating one.

#include <QAction>
#include <QComboBox>
#include <QSlider>
#include <QTest>
#include <QToolBar>
#include <memory>

#include "orvella/capture/device_source.h"
#include "orvella/ui/floating_device.h"
#include "orvella/ui/main_window.h"
#include "orvella/ui/sound_controls.h"
#include "tests/support/local_pc.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/temp_dir.h"

namespace orvella::ui {
namespace {

using testing_support::free_port;
using testing_support::TempDir;

// A USB source that opens nothing and keeps the player input it was given.
class FakeSoundSource : public capture::DeviceSource {
 public:
  explicit FakeSoundSource(bool sound) : _sound(sound) {}
  std::vector<Device> list_devices() override { return {}; }
  void start() override { emit running_changed(true); }
  void stop() override { emit running_changed(false); }
  bool has_sound() const override { return _sound; }
  void set_sound_output(std::shared_ptr<audio::PcmTap> player) override { output = player; }

  std::shared_ptr<audio::PcmTap> output;

 private:
  bool _sound;
};

}  // namespace

class TestSoundControls : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _dir;
  bool _usb_sound = true;
  FakeSoundSource* _usb = nullptr;  // the last USB source the window made

  std::unique_ptr<MainWindow> make_window() {
    SourceFactory f;
    f.usb = [this] {
      auto source = std::make_unique<FakeSoundSource>(_usb_sound);
      _usb = source.get();
      return source;
    };
    auto window = std::make_unique<MainWindow>(std::move(f), true, free_port());
    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window.get())) qWarning("the main window is not active");
    return window;
  }

  static void switch_source(MainWindow& w, const QString& value) {
    auto* box = w.findChild<QComboBox*>(QStringLiteral("source_box"));
    box->setCurrentIndex(box->findData(value));
  }

 private slots:
  void init() {
    _dir = std::make_unique<TempDir>();
    qputenv("ORVELLA_DATA_DIR", QByteArray::fromStdString(_dir->path().string()));
    _usb_sound = true;
    _usb = nullptr;
  }
  void cleanup() {
    qunsetenv("ORVELLA_DATA_DIR");
    _dir.reset();
  }

  void the_toggle_follows_the_source() {
    auto w = make_window();
    QAction* sound = w->sound()->sound_action();
    QSlider* volume = w->sound()->volume_slider();
    // In the row of the snapshot and recording entries.
    QCOMPARE(w->toolBarArea(w->findChild<QToolBar*>("sound_toolbar")),
             w->toolBarArea(w->findChild<QToolBar*>("capture_toolbar")));
    QVERIFY(!w->toolBarBreak(w->findChild<QToolBar*>("sound_toolbar")));
    QCOMPARE(sound->text(), QStringLiteral("Sound"));

    QVERIFY(!sound->isEnabled());
    QVERIFY(!sound->isChecked());
    QVERIFY(!volume->isEnabled());
    QCOMPARE(sound->toolTip(), QStringLiteral("The network stream has no sound"));

    switch_source(*w, "usb");
    QVERIFY(sound->isEnabled());
    QVERIFY(sound->isChecked());
    QVERIFY(volume->isEnabled());
    QVERIFY(!sound->toolTip().isEmpty());
    QVERIFY(_usb->output);
    QVERIFY(!w->sound()->player().muted());

    switch_source(*w, "network");
    QVERIFY(!sound->isEnabled());
    QVERIFY(w->sound()->player().muted());

    _usb_sound = false;
    switch_source(*w, "usb");
    QVERIFY(!sound->isEnabled());
    QCOMPARE(sound->toolTip(), QStringLiteral("This source has no sound"));
    QVERIFY(!_usb->output);
  }

  void the_slider_sets_the_volume_on_a_loudness_scale_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<float>("gain");
    QTest::newRow("top") << 100 << 1.0f;
    QTest::newRow("half way, -18 dB") << 50 << 0.125f;
    QTest::newRow("bottom") << 0 << 0.0f;
  }
  void the_slider_sets_the_volume_on_a_loudness_scale() {
    QFETCH(int, position);
    QFETCH(float, gain);
    auto w = make_window();
    switch_source(*w, "usb");
    w->sound()->volume_slider()->setValue(position == 100 ? 99 : 100);
    w->sound()->volume_slider()->setValue(position);
    QCOMPARE(w->sound()->player().volume(), gain);
  }

  // Ctrl+Shift+M toggles the sound where the presenter is: the main window or, in see-through
  // mode, the floating device. The choice outlasts a source without sound.
  void ctrl_shift_m_toggles_the_sound_in_both_windows() {
    auto w = make_window();
    switch_source(*w, "usb");
    QAction* sound = w->sound()->sound_action();
    QTest::keyClick(w.get(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(!sound->isChecked());
    QVERIFY(w->sound()->player().muted());

    switch_source(*w, "network");
    switch_source(*w, "usb");
    QVERIFY(!sound->isChecked());  // still off, as the user left it
    QVERIFY(w->sound()->player().muted());

    w->_toggle_transparent(true);
    FloatingDevice* floating = w->float_win();
    QVERIFY(floating != nullptr);
    floating->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(floating));
    QTest::keyClick(floating, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(sound->isChecked());
    QVERIFY(!w->sound()->player().muted());
    w->_toggle_transparent(false);
  }
};
ORVELLA_GUI_TEST(TestSoundControls);

}  // namespace orvella::ui

#include "test_sound_controls.moc"
