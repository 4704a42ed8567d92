// The main window and the floating device window on the offscreen platform, with the real
// network source on loopback, ovl1-phone as the phone and the real decoder child, and a fake
// USB source put in through the window's source factory. CTest gives the platform two
// monitors (two_screens.json); the monitor cases skip with fewer.

#include <netinet/in.h>
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>
#include <QWindow>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "orvella/capture/device_source.h"
#include "orvella/capture/network.h"
#include "orvella/capture/usb.h"
#include "orvella/sys/socket.h"
#include "orvella/ui/diagnostics_dialog.h"
#include "orvella/ui/floating_device.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/main_window.h"
#include "orvella/ui/pair_dialog.h"
#include "tests/support/local_pc.h"
#include "tests/support/phone_runner.h"
#include "tests/support/qtest_registry.h"
#include "tests/support/segments.h"
#include "tests/support/temp_dir.h"

namespace orvella::ui {
namespace {

using receiver::test::PhoneRun;
using testing_support::free_port;
using testing_support::TempDir;
using namespace std::chrono_literals;

// Time limit in milliseconds for every wait that hangs on the phone child: its first picture, its
// exit, its label. One minute leaves room for starting the child and the decoder on a loaded
// machine.
constexpr int PHONE_MS = 60000;

// The exact status text of a listening network source for `port`. Tests compare the status bar
// against it whole, and some expected texts end with it, e.g. "Phone disconnected (bye). " +
// waiting(port).
QString waiting(int port) {
  return QStringLiteral(
             "Listening on port %1 — start the broadcast on a paired iPhone (not paired yet? "
             "click “Pair iPhone”).")
      .arg(port);
}

// What the fake USB sources did, kept by the test: a source is gone once the window switches
// away from it.
struct UsbLog {
  // One entry per start() in call order, holding the source's `udid` at that moment. After the
  // device list is emptied the entry is an empty QString, which the USB test checks with back().
  std::vector<QString> started_with;  // udid at each start()
  // Counts stop() calls over every fake source one window makes; init() resets it with the rest of
  // the log.
  int stops = 0;
};

// A USB source that opens nothing: it lists what the test gives it and records its use.
class FakeDeviceSource : public capture::DeviceSource {
 public:
  // Keeps a reference to the log the test object owns. The test object outlives each window, and
  // each source the window makes and drops, so the log survives the source.
  explicit FakeDeviceSource(UsbLog& log) : _log(log) {}
  // What list_devices() hands out. The factory copies it from the test's list at creation, and a
  // test can empty it later through the live source to act as an unplugged device.
  std::vector<Device> devices;

  std::vector<Device> list_devices() override { return devices; }
  // Records which device the window chose and then emits what a running source reports. The test
  // reads both signals back as "Stop" on the start button and this status text.
  void start() override {
    _log.started_with.push_back(udid);
    emit running_changed(true);
    emit status(QStringLiteral("Streaming from device…"));
  }
  // Clears the shared picture slot and emits disconnected before running_changed(false). The USB
  // test then sees "Start" on the button and an empty status bar.
  void stop() override {
    ++_log.stops;
    slot->clear();
    emit disconnected();
    emit running_changed(false);
  }

 private:
  // Not owned. See the constructor for why the referenced log lives longer than this source.
  UsbLog& _log;
};

// Finds a descendant of `parent` by object name. A missing name ends the whole run through qFatal
// rather than returning null, so every caller dereferences the result without a check.
template <class W>
W* child(QObject& parent, const QString& name) {
  W* w = parent.findChild<W*>(name);
  if (w == nullptr) qFatal("no child %s", qPrintable(name));
  return w;
}

// A zero wait only asks the future's state without blocking. Inside QTRY loops the event loop
// keeps running while the phone child works.
bool ready(const std::future<PhoneRun>& phone) {
  return phone.wait_for(0s) == std::future_status::ready;
}

// Whether something listens on this TCP port. Asked by binding, never by connecting: a probe
// connection would count as a refused or failed peer and could put 127.0.0.1 in back-off.
bool port_taken(int port) {
  // UniqueFd closes the probe socket on return, so a successful bind holds the port only for the
  // length of this call.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Without SO_REUSEADDR, a port the window has just stopped listening on can still fail bind
  // while in TIME_WAIT. It would then read as taken, and checks such as "not taken after Stop"
  // would fail.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past TIME_WAIT
  // Zero-initialised, so the address is INADDR_ANY. The bind collides with a listener on any local
  // address, not only with one on loopback.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only a failed bind with EADDRINUSE counts as taken. A successful bind, or a failure for any
  // other reason, returns false. errno is read only after bind has failed, because of the &&
  // order.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
         errno == EADDRINUSE;
}

// Sends a mouse event to `view` at `local`, with the global point where that lies on screen.
void mouse(QWidget* view, QEvent::Type type, QPoint local, Qt::MouseButton button,
           Qt::MouseButtons held) {
  // The global point comes from the view's own mapping, so handlers that move a window by global
  // coordinates see a consistent pair. sendEvent delivers synchronously, so the effect is visible
  // when the call returns.
  QMouseEvent event(type, QPointF(local), view->mapToGlobal(QPointF(local)), button, held,
                    Qt::NoModifier);
  QApplication::sendEvent(view, &event);
}

// Whether `label` shows its whole text: wrapped at its width, the text needs no more room than
// the label has, and the label lies inside `window`.
bool reads_whole(const QLabel& label, const QWidget& window, QString* why) {
  // contentsRect leaves out the label's margins and frame, so the room is what text can use.
  const QRect room = label.contentsRect();
  // A height of 100000 acts as unbounded. The bounding rect then gives the full height of the text
  // wrapped at the label's width. The width check catches a single unbreakable word, such as a
  // long path, that is wider than the room.
  const QRect need = label.fontMetrics().boundingRect(
      QRect(0, 0, room.width(), 100000), int(label.alignment()) | Qt::TextWordWrap, label.text());
  // The label's rectangle in window coordinates, so the containment check below catches a label
  // pushed past the window's edge.
  const QRect in_window(label.mapTo(&window, QPoint(0, 0)), label.size());
  *why = QStringLiteral("%1: needs %2×%3, has %4×%5 at %6,%7 in %8×%9")
             .arg(label.objectName())
             .arg(need.width())
             .arg(need.height())
             .arg(room.width())
             .arg(room.height())
             .arg(in_window.x())
             .arg(in_window.y())
             .arg(window.width())
             .arg(window.height());
  // `why` is filled before this test runs, so a failing QTRY_VERIFY2 prints the sizes whichever
  // condition failed. A hidden label always counts as unread.
  return label.isVisible() && need.width() <= room.width() && need.height() <= room.height() &&
         window.rect().contains(in_window);
}

// A plain image fed straight into frame_ready. The tests that use it depend only on its size, e.g.
// for matching the frame to the phone's screen.
QImage picture(int width, int height) {
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(Qt::darkCyan);
  return img;
}

// Clicks the button of the next modal dialog of type D once it shows, after `act` on it.
template <class D>
void on_next_dialog(std::function<void(D&)> act, int tries = 300) {
  // The dialog is modal, so the trigger that opens it blocks in the dialog's own event loop. A
  // timer queued before the trigger runs inside that loop. Each miss queues another 10 ms try, and
  // after `tries` misses it gives up without acting.
  QTimer::singleShot(10, [act, tries] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<D*>(w);
      // Only a visible dialog counts, so a hidden dialog of the same type left over from earlier
      // is never taken.
      if (dialog != nullptr && dialog->isVisible()) {
        act(*dialog);
        return;
      }
    }
    // Queues another try through the same helper, carrying the action and one try fewer.
    if (tries > 0) on_next_dialog<D>(act, tries - 1);
  });
}

void answer_next_question(QMessageBox::StandardButton button) {
  on_next_dialog<QMessageBox>([button](QMessageBox& box) { box.button(button)->click(); });
}

// A Linux /proc check used with QTRY_VERIFY. It waits for the decoder child to be gone after the
// window closes.
bool process_exists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The decoder's shared-memory segments this process still maps, and names of its own in
// /dev/shm, of which there should never be any.
int own_segments() {
  // The sum of mapped decoder segments and own shared-memory names. It is nonzero while a stream
  // runs and must come back to zero after the window closes.
  return static_cast<int>(testing_support::mapped_segments().size() +
                          testing_support::shm_entries_of().size());
}

}  // namespace

// Each slot runs between init() and cleanup(), with its own temporary data folder. The USB log and
// the device list are reset each time.
class TestMainWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> _dir;
  // Set each time the factory runs and reset in init(). The window owns the source this points to.
  FakeDeviceSource* _usb = nullptr;  // the last USB source the window made, while it lives
  UsbLog _usb_log;
  // The device list each new fake source starts with. A test sets it before making the window or
  // before switching to USB.
  std::vector<capture::DeviceSource::Device> _devices;

  // Only the usb member is filled. The lambda captures `this`, so it reads `_devices` when the
  // window calls it, not when the factory is built. It also points `_usb` at the newest source.
  SourceFactory sources() {
    SourceFactory f;
    f.usb = [this] {
      auto source = std::make_unique<FakeDeviceSource>(_usb_log);
      source->devices = _devices;
      _usb = source.get();
      return source;
    };
    return f;
  }

  std::unique_ptr<MainWindow> make_window(int port, bool allow_loopback = true) {
    auto window = std::make_unique<MainWindow>(sources(), allow_loopback, port);
    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window.get())) qWarning("the main window is not active");
    return window;
  }

  // The phone child's command line: the test's temporary folder and the port, followed by `more`.
  std::vector<std::string> phone_args(int port, std::initializer_list<std::string> more) const {
    return receiver::test::phone_args(_dir->path(), port, more);
  }

  static QString status_of(MainWindow& w) { return w.statusBar()->currentMessage(); }
  static QString phone_label(MainWindow& w) { return child<QLabel>(w, "phone_label")->text(); }
  // Picks an entry by its item data, not its text. A missing value fails the test through
  // QVERIFY2. That returns only from this helper, so the caller runs on to its next check.
  static void choose(QComboBox* box, const QVariant& value) {
    const int index = box->findData(value);
    QVERIFY2(index >= 0, qPrintable(value.toString()));
    box->setCurrentIndex(index);
  }
  // Choosing the entry fires the combo box's change signal synchronously. The window has finished
  // switching sources when this returns.
  static void switch_source(MainWindow& w, const QString& source) {
    choose(child<QComboBox>(w, "source_box"), source);
  }

 private slots:
  // An empty PHONE_BIN means the phone program was not built, and every slot of the class is
  // skipped at once.
  void initTestCase() {
    if (std::string(receiver::test::PHONE_BIN).empty()) QSKIP("ovl1-phone is not built here");
  }
  // Every test gets a fresh folder. The window reads this variable to find its data folder, so
  // each window makes a new identity.
  void init() {
    _dir = std::make_unique<TempDir>();
    // The window loads or makes the PC's identity in the data folder, as the program does.
    qputenv("ORVELLA_DATA_DIR", QByteArray::fromStdString(_dir->path().string()));
    _devices.clear();
    _usb = nullptr;
    _usb_log = {};
  }
  // The variable is unset before the folder it names is removed.
  void cleanup() {
    qunsetenv("ORVELLA_DATA_DIR");
    _dir.reset();
  }

  // Records each toolbar entry as "kind:text|tooltip" and compares the whole list, so order, row
  // breaks within the sequence and tooltips are all checked together.
  void toolbar_holds_every_entry_in_order() {
    const int port = free_port();
    auto w = make_window(port);
    // Each entry as "kind:text|tooltip", left to right across the rows.
    QStringList entries;
    // Rows are found as toolbar_1, toolbar_2 and so on, until the first number with no toolbar.
    for (int row = 1;; ++row) {
      auto* bar = w->findChild<QToolBar*>(QStringLiteral("toolbar_%1").arg(row));
      if (bar == nullptr) break;
      QVERIFY(!bar->isMovable());
      for (QAction* a : bar->actions()) {
        QWidget* widget = bar->widgetForAction(a);
        QString entry;
        // The branch order matters. Separators and the widgets behind widget actions are told
        // apart first, and plain actions last.
        if (a->isSeparator()) {
          entry = "separator";
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
          entry = "label:" + label->text();
        } else if (auto* box = qobject_cast<QComboBox*>(widget)) {
          entry = "list:" + box->objectName() + "|" + box->toolTip();
        } else if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
          entry = "number:" + spin->objectName() + "|" + spin->toolTip();
        } else if (qobject_cast<QWidgetAction*>(a) != nullptr) {
          auto* button = qobject_cast<QAbstractButton*>(widget);
          QVERIFY(button != nullptr);
          entry = "button:" + button->text() + "|" + button->toolTip();
        } else {
          // QAction::toolTip() falls back to the text when no tooltip is set. Equal texts are
          // recorded as an empty tooltip, so only tooltips set on purpose show in the list.
          entry = (a->isCheckable() ? QString(a->isChecked() ? "checked:" : "checkable:")
                                    : QString("action:")) +
                  a->text() + "|" + (a->toolTip() == a->text() ? QString() : a->toolTip());
        }
        entries << entry;
      }
    }
    // "Stop" on the start button shows that the network source began listening as the window
    // opened.
    const QStringList expected{
        "label: Source ",
        "list:source_box|",
        "label: Device ",
        "list:device_box|",
        "button:↻|Rescan for USB devices",
        "label: Port ",
        "number:port_box|Port the iOS app connects to. Changing it means pairing the phone again "
        "(the port is in the QR code).",
        "separator",
        "label: Frame ",
        "list:frame_box|",
        "separator",
        "button:Pair iPhone|Show the QR code the Orvella iOS app scans to pair with this PC",
        "button:Stop|",  // the network source started at once
        "checked:Frame on/off|",
        "action:Background…|",
        "checkable:Pointer|Presenter pointer: a spotlight follows your mouse over the device, "
        "click to ripple (iOS can't report real finger positions)",
        "action:Pointer color…|",
        "checkable:Transparent bg|Show only the device — the desktop or your slides show through",
        "label: Display ",
        "list:screen_box|Monitor used for full screen",
        "action:Full screen (F11)|",
        "checkable:Always on top|",
        "separator",
        "button:Diagnostics|Check the listener, firewall, network and incoming video",
    };
    QCOMPARE(entries, expected);

    auto* sources = child<QComboBox>(*w, "source_box");
    QCOMPARE(sources->count(), 2);
    QCOMPARE(sources->itemText(0), QString("Network (iOS app)"));
    QCOMPARE(sources->itemData(0).toString(), QString("network"));
    QCOMPARE(sources->itemText(1), QString("USB (usbcap)"));
    QCOMPARE(sources->itemData(1).toString(), QString("usb"));
    auto* device = child<QComboBox>(*w, "device_box");
    // A minimum width of 180 keeps device names readable in the list.
    QCOMPARE(device->minimumWidth(), 180);
    QCOMPARE(device->count(), 1);
    QCOMPARE(device->itemText(0), QString("— (network source)"));
    QVERIFY(!device->isEnabled());
    auto* frames = child<QComboBox>(*w, "frame_box");
    // One entry per profile in the order of PROFILES, plus a final "Match the phone" entry. The
    // default profile is chosen at first.
    QCOMPARE(frames->count(), static_cast<int>(PROFILES.size()) + 1);
    for (int i = 0; i < static_cast<int>(PROFILES.size()); ++i) {
      QCOMPARE(frames->itemText(i).toStdString(), std::string(PROFILES[i].name));
      QCOMPARE(frames->itemData(i).toString().toStdString(), std::string(PROFILES[i].key));
    }
    QCOMPARE(frames->itemText(frames->count() - 1), QString("Match the phone"));
    QCOMPARE(frames->currentData().toString().toStdString(), std::string(DEFAULT_PROFILE));
    auto* port_box = child<QSpinBox>(*w, "port_box");
    // The spin box bounds are what clamp the startup port in the range test below.
    QCOMPARE(port_box->minimum(), 1024);
    QCOMPARE(port_box->maximum(), 65535);
    // A shortcut fires only for an action added to a visible widget, and full screen hides the
    // toolbars. The action must also belong to the window for F11 to work there.
    QCOMPARE(child<QAction>(*w, "act_fullscreen")->shortcut(), QKeySequence(Qt::Key_F11));
    QVERIFY(w->actions().contains(child<QAction>(*w, "act_fullscreen")));
  }

  void starts_listening_as_it_opens() {
    const int port = free_port();
    auto w = make_window(port);
    QCOMPARE(w->windowTitle(), QString("Orvella"));
    // 520×980 is the default size. The status text test checks that texts read whole at exactly
    // this size.
    QCOMPARE(w->size(), QSize(520, 980));
    QCOMPARE(w->source(), QString("network"));
    QVERIFY(w->network() != nullptr);
    QVERIFY(w->network()->listening());
    QVERIFY(port_taken(port));
    QCOMPARE(w->network()->port(), port);
    QVERIFY(w->network()->allow_loopback());
    QCOMPARE(child<QPushButton>(*w, "start_btn")->text(), QString("Stop"));
    QCOMPARE(phone_label(*w), QString("No phone connected"));
    QCOMPARE(status_of(*w), waiting(port));
    QCOMPARE(w->view()->profile().key, DEFAULT_PROFILE);
    QVERIFY(!w->view()->draggable);
    QVERIFY(!w->view()->transparent_bg);
    QCOMPARE(w->centralWidget(), static_cast<QWidget*>(w->view()));
    // The window made the identity in the data folder and gave it to the source.
    QVERIFY(std::filesystem::exists(_dir->path() / "identity.pem"));
    QCOMPARE(w->network()->identity().fp, w->identity().fp);

    // The start button toggles listening on the same source and flips its text each way.
    child<QPushButton>(*w, "start_btn")->click();
    QVERIFY(!w->network()->listening());
    QCOMPARE(child<QPushButton>(*w, "start_btn")->text(), QString("Start"));
    child<QPushButton>(*w, "start_btn")->click();
    QVERIFY(w->network()->listening());
  }

  void startup_port_is_kept_in_range_data() {
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("shown");
    // 80 is below the spin box minimum and is raised to 1024.
    QTest::newRow("80 becomes 1024") << 80 << 1024;
    // 70000 is above the maximum and is lowered to 65535.
    QTest::newRow("70000 becomes 65535") << 70000 << 65535;
  }
  void startup_port_is_kept_in_range() {
    QFETCH(int, given);
    QFETCH(int, shown);
    // make_window passes the raw value. The spin box and the network source must both end up with
    // the clamped one.
    auto w = make_window(given);
    QCOMPARE(child<QSpinBox>(*w, "port_box")->value(), shown);
    QCOMPARE(w->network()->port(), shown);
    // Listening on the shown port, unless something else of this machine holds it.
    if (w->network()->listening()) {
      QCOMPARE(status_of(*w), waiting(shown));
      QVERIFY(port_taken(shown));
    } else {
      QVERIFY2(status_of(*w).contains(QString::number(shown)), qPrintable(status_of(*w)));
    }
  }

  void no_port_given_is_the_default_port() {
    // No port given and loopback refused. The window is never shown, and only the chosen port and
    // the gate setting are checked.
    const auto w = std::make_unique<MainWindow>(sources(), false, std::nullopt);
    QCOMPARE(child<QSpinBox>(*w, "port_box")->value(), capture::DEFAULT_PORT);
    QCOMPARE(w->network()->port(), capture::DEFAULT_PORT);
    QVERIFY(!w->network()->allow_loopback());
  }

  void phone_shows_in_the_title_turns_the_device_and_ends_black() {
    const int port = free_port();
    auto w = make_window(port);
    std::vector<int> turns;
    // The window is the context object, so the connection ends with the window. Codes are recorded
    // in the order the source emits them.
    connect(w->capture(), &capture::Source::orientation_changed, w.get(),
            [&](int o) { turns.push_back(o); });
    // The child streams 390×844 pictures for three seconds and changes its orientation code every
    // half second through 1, 0, 2, 0.
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--name", "Stage iPhone", "--size", "390x844", "--seconds", "3",
                          "--rotate-every", "0.5", "--turns", "1,0,2,0"}));
    QTRY_VERIFY_WITH_TIMEOUT(w->view()->frame().has_value(), PHONE_MS);
    QCOMPARE(w->windowTitle(), QString("Orvella — Stage iPhone"));
    QCOMPARE(phone_label(*w), QString("Connected: Stage iPhone"));
    // The picture reaches the view untouched at the phone's size, while the device is still
    // upright.
    QCOMPARE(w->view()->frame()->size(), QSize(390, 844));
    QTRY_VERIFY_WITH_TIMEOUT(w->view()->landscape(), PHONE_MS);  // the first turn: landscape

    // The child must exit by itself after its seconds, with status 0. Its output goes into the
    // failure message.
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
    const PhoneRun run = phone.get();
    QVERIFY2(run.status == 0, (run.out + run.err).c_str());
    QTRY_COMPARE_WITH_TIMEOUT(w->windowTitle(), QString("Orvella"), 5000);
    // CONFIG's upright, then landscape and back, the other landscape and back.
    QVERIFY(turns.size() >= 5);
    // The first code is the upright one sent with the stream's setup, then the four turns. Later
    // codes may follow, so only the first five are compared.
    QCOMPARE(std::vector<int>(turns.begin(), turns.begin() + 5), (std::vector<int>{0, 1, 0, 2, 0}));
    // The status names the phone's reason for leaving, then falls back to the listening text.
    QCOMPARE(status_of(*w), "Phone disconnected (bye). " + waiting(port));
    QCOMPARE(phone_label(*w), QString("No phone connected"));
    // Once the phone is gone the view holds no picture and paints a black screen.
    QVERIFY(!w->view()->frame().has_value());  // a black screen
  }

  // Switching away drops the network source. The port is freed at once, and the connected phone is
  // told the PC closed it.
  void switching_to_usb_stops_listening() {
    const int port = free_port();
    auto w = make_window(port);
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--name", "Stage iPhone", "--size", "320x240", "--seconds", "20"}));
    QTRY_COMPARE_WITH_TIMEOUT(phone_label(*w), QString("Connected: Stage iPhone"), PHONE_MS);

    switch_source(*w, "usb");
    QCOMPARE(w->source(), QString("usb"));
    QVERIFY(w->network() == nullptr);
    QVERIFY(!port_taken(port));
    QCOMPARE(child<QPushButton>(*w, "start_btn")->text(), QString("Start"));
    QCOMPARE(phone_label(*w), QString());
    // Empty, not the stopped phone's last status, so a leftover "streaming" text never shows next
    // to a USB source.
    QCOMPARE(status_of(*w), QString());  // not the stopped phone's "— streaming."
    QCOMPARE(w->windowTitle(), QString("Orvella"));
    QVERIFY(!w->view()->frame().has_value());
    auto* device = child<QComboBox>(*w, "device_box");
    QVERIFY(device->isEnabled());
    QCOMPARE(device->count(), 1);
    // With no devices listed, the device box shows the hint text as its only entry.
    QCOMPARE(device->itemText(0), QString::fromUtf8(capture::NO_DEVICE_HINT.data()));
    // The USB source exists as soon as it is chosen, but nothing starts it until Start.
    QVERIFY(_usb != nullptr && _usb_log.started_with.empty());  // made, not started
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
    QVERIFY(phone.get().summary["closed_by_pc"].get<bool>());

    // And back: a new network source on the field's port, not started until Start.
    switch_source(*w, "network");
    QVERIFY(w->network() != nullptr);
    QVERIFY(!w->network()->listening());
    QCOMPARE(w->network()->port(), port);
    QCOMPARE(phone_label(*w), QString("No phone connected"));
    QCOMPARE(child<QComboBox>(*w, "device_box")->itemText(0), QString("— (network source)"));
    QVERIFY(!child<QComboBox>(*w, "device_box")->isEnabled());
    // Switching back stopped the USB source once on its way out.
    QCOMPARE(_usb_log.stops, 1);  // the USB source was stopped on the way out
  }

  void usb_start_opens_the_chosen_device() {
    _devices = {{"00008110-001A2B3C4D5E6F70", "Ann's iPhone"},
                {"00008030-0011223344556677", "Test iPad"}};
    auto w = make_window(free_port());
    switch_source(*w, "usb");
    auto* device = child<QComboBox>(*w, "device_box");
    QCOMPARE(device->count(), 2);
    QCOMPARE(device->itemText(1), QString("Test iPad"));
    // Index 1 is the second listed device. Start must open that device's udid, not the first one.
    device->setCurrentIndex(1);
    auto* start = child<QPushButton>(*w, "start_btn");
    start->click();
    QCOMPARE(_usb_log.started_with, std::vector<QString>{"00008030-0011223344556677"});
    QCOMPARE(start->text(), QString("Stop"));
    QCOMPARE(status_of(*w), QString("Streaming from device…"));
    start->click();
    QCOMPARE(_usb_log.stops, 1);
    QCOMPARE(start->text(), QString("Start"));
    QCOMPARE(status_of(*w), QString());

    // Unplugged: ↻ leaves the hint, and Start opens whatever device is found first.
    _usb->devices.clear();
    child<QToolButton>(*w, "rescan_btn")->click();
    QCOMPARE(device->count(), 1);
    QCOMPARE(device->itemText(0), QString::fromUtf8(capture::NO_DEVICE_HINT.data()));
    start->click();
    QCOMPARE(_usb_log.started_with.back(), QString());
  }

  void port_change_restarts_only_a_listening_source() {
    const int first = free_port();
    auto w = make_window(first);
    auto* port_box = child<QSpinBox>(*w, "port_box");
    const int second = free_port();
    // setValue emits valueChanged synchronously. A listening source has moved to the new port when
    // this returns.
    port_box->setValue(second);
    QVERIFY(w->network()->listening());
    QCOMPARE(w->network()->port(), second);
    QVERIFY(port_taken(second));
    // The first port is released: the restart closes the old listener.
    QVERIFY(!port_taken(first));
    QCOMPARE(status_of(*w), waiting(second));

    child<QPushButton>(*w, "start_btn")->click();  // stop
    const int third = free_port();
    // A stopped source only takes the new port and does not start listening on it.
    port_box->setValue(third);
    QVERIFY(!w->network()->listening());
    QCOMPARE(w->network()->port(), third);
    QVERIFY(!port_taken(third));

    // With USB current nothing listens; the next network source takes the field's value.
    switch_source(*w, "usb");
    const int fourth = free_port();
    // With USB current there is no network source, so the value waits in the spin box for the next
    // network source.
    port_box->setValue(fourth);
    QVERIFY(!port_taken(fourth));
    switch_source(*w, "network");
    QCOMPARE(w->network()->port(), fourth);
  }

  void refused_peer_shows_unless_a_phone_is_connected() {
    // Without loopback admitted, a connection from this machine is refused at the gate.
    const int port = free_port();
    auto w = make_window(port, false);
    {
      // The peer stays open until the source has recorded the rejection. Leaving the block closes
      // it.
      UniqueFd peer = sys::connect_tcp4("127.0.0.1", port, Seconds(2.0));
      QTRY_VERIFY_WITH_TIMEOUT(!w->network()->stats()->last_rejected().empty(), 5000);
    }
    const QString refused =
        "Refused " + QString::fromStdString(w->network()->stats()->last_rejected());
    // 2500 ms covers one tick of the window's 2-second refresh timer mentioned in the precedence
    // test below.
    QTRY_COMPARE_WITH_TIMEOUT(phone_label(*w), refused, 2500);
  }

  // A phone with a wrong key is shown as a refused peer is: who, why and what to do.
  void failed_handshake_shows_like_a_refusal() {
    const int port = free_port();
    auto w = make_window(port);
    // run_phone blocks until the child exits. A wrong key must make it fail.
    const PhoneRun wrong = receiver::test::run_phone(phone_args(port, {"--wrong-key"}));
    QVERIFY(wrong.status != 0);
    // The label names who was refused, why and what to do. The status bar carries the longer
    // explanation.
    QTRY_COMPARE_WITH_TIMEOUT(
        phone_label(*w),
        QString("Refused 127.0.0.1 — wrong pairing key; pair the phone again (Pair iPhone)"), 2500);
    QCOMPARE(status_of(*w), QString("Rejected a connection from 127.0.0.1 — that phone isn't "
                                    "paired with this PC. Use “Pair iPhone”."));
  }

  // The status bar gives every text of the program the room to be read whole at the window's
  // default size: the message and the phone label wrap rather than run off the edge.
  void status_texts_read_whole_at_the_default_size_data() {
    // Each row pairs a status message with a phone label text, chosen long or with long
    // unbreakable paths to test wrapping at the default width.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("phone");
    const QString none = "No phone connected";
    QTest::newRow("listening") << waiting(65535) << none;
    QTest::newRow("wrong key")
        << "Rejected a connection from 192.168.100.200 — that phone isn't paired with this PC. "
           "Use “Pair iPhone”."
        << "Refused 192.168.100.200 — wrong pairing key; pair the phone again (Pair iPhone)";
    QTest::newRow("phone gone")
        << "Phone disconnected (connection lost (Connection reset by peer)). " + waiting(65535)
        << "Refused 192.168.100.200 — handshake failed (TLS handshake timed out); pair the phone "
           "again (Pair iPhone)";
    QTest::newRow("refused at the gate")
        << waiting(7000) << "Refused 192.168.100.200 — too many failed pairing attempts, waiting";
    QTest::newRow("streaming")
        << "Connected: Anna’s iPhone 16 Pro Max (192.168.100.200) — streaming."
        << "Connected: Anna’s iPhone 16 Pro Max";
    QTest::newRow("no frame near")
        << "No device frame has a 1080 × 1920 screen like the phone's; keeping iPhone 11–14 "
           "(notch)."
        << none;
    QTest::newRow("recording failed")
        << "Recording stopped: cannot write /home/presenter/Videos/Orvella 2026-12-16 20.10.00 "
           "(2).mp4 (No space left on device)."
        << none;
    QTest::newRow("a path wider than the window")
        << "Snapshot saved to /media/presenter/PRESENTATIONS-2026/Quarterly-review-for-the-board/"
           "Orvella-snapshots/Orvella 2026-12-16 20.10.00.png and copied to the clipboard."
        << none;
    QTest::newRow("always on top on Wayland")
        << "Wayland doesn't let a program keep its own window on top. For Always on top, start "
           "Orvella with QT_QPA_PLATFORM=xcb (it then runs through XWayland)."
        << none;
    QTest::newRow("damaged identity")
        << "Could not start listening: PEM_read_bio_PrivateKey failed. Delete "
           "/home/presenter/.local/share/Orvella/identity.pem and restart Orvella to make a new "
           "identity, then pair the iPhone again."
        << none;
  }
  void status_texts_read_whole_at_the_default_size() {
    QFETCH(QString, message);
    QFETCH(QString, phone);
    auto w = make_window(free_port());
    // Both texts are set directly, so no source or phone is needed to check the layout.
    w->statusBar()->showMessage(message);
    child<QLabel>(*w, "phone_label")->setText(phone);
    QCOMPARE(status_of(*w), message);
    QString why;
    for (const char* name : {"status_label", "phone_label"}) {
      // QTRY gives the layout time to settle after the text changes, before the labels are
      // measured.
      QTRY_VERIFY2(reads_whole(*child<QLabel>(*w, name), *w, &why), qPrintable(why));
    }
    // The texts must wrap within the window; growing the window does not count as room.
    QCOMPARE(w->size(), QSize(520, 980));
    QVERIFY(QDir().mkpath(ORVELLA_UI_RENDER_DIR));
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '_');
    // Spaces in the data tag become underscores in the file name. Each row leaves a picture of the
    // window for inspection.
    QVERIFY(w->grab().save(QString(ORVELLA_UI_RENDER_DIR) + "/status_" + tag + ".png"));
  }

  // On the projector the device is alone: full screen hides the toolbars and the status bar,
  // brings the toolbars back while the mouse is at the top edge, and ends with all of it back.
  void fullscreen_shows_the_device_alone() {
    auto w = make_window(free_port());
    const QList<QToolBar*> bars = w->findChildren<QToolBar*>();
    QVERIFY(bars.size() >= 2);
    QToolBar* closed = bars.back();
    // A toolbar the user closed before full screen must still be closed afterwards, so only
    // toolbars that were visible come back.
    closed->hide();  // closed by the user before: it stays closed
    auto* first = child<QToolBar>(*w, "toolbar_1");

    child<QAction>(*w, "act_fullscreen")->trigger();
    QVERIFY(w->isFullScreen());
    for (QToolBar* bar : bars) QVERIFY(bar->isHidden());
    QVERIFY(w->statusBar()->isHidden());
    // With toolbars and status bar hidden, the view takes the whole window.
    QTRY_COMPARE(w->view()->geometry(), w->rect());

    // A move at the top edge of the view brings back the toolbars that were open, not the closed
    // one and not the status bar. The view shifts down to make room.
    mouse(w->view(), QEvent::MouseMove, QPoint(200, 0), Qt::NoButton, Qt::NoButton);
    QTRY_VERIFY(first->isVisible());
    QVERIFY(closed->isHidden());
    QVERIFY(w->statusBar()->isHidden());
    QTRY_VERIFY(w->view()->y() > 0);
    // Moving away from the edge hides the toolbars again.
    mouse(w->view(), QEvent::MouseMove, QPoint(200, 300), Qt::NoButton, Qt::NoButton);
    QVERIFY(first->isHidden());

    // Escape leaves full screen and restores each toolbar's earlier visibility and the status bar.
    QTest::keyClick(w.get(), Qt::Key_Escape);
    QVERIFY(!w->isFullScreen());
    for (QToolBar* bar : bars) QCOMPARE(bar->isHidden(), bar == closed);
    QVERIFY(!w->statusBar()->isHidden());
    QTRY_VERIFY(w->view()->y() > 0);

    // Moves at the top of the normal window's view change nothing.
    mouse(w->view(), QEvent::MouseMove, QPoint(200, 0), Qt::NoButton, Qt::NoButton);
    QVERIFY(first->isVisible());
    QVERIFY(closed->isHidden());
  }

  void connected_phone_takes_precedence_over_a_refusal() {
    const int port = free_port();
    auto w = make_window(port);
    // Streams far longer than the test needs: on a loaded machine the flood and the wait below
    // take seconds, and the phone must still be there at the check. Stop ends it.
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--name", "Stage iPhone", "--size", "320x240", "--seconds", "60"}));
    QTRY_COMPARE_WITH_TIMEOUT(phone_label(*w), QString("Connected: Stage iPhone"), PHONE_MS);
    // More unfinished handshakes than the receiver takes at once: the rest are refused.
    const PhoneRun flood = receiver::test::run_phone(
        phone_args(port, {"--connect-flood", "8", "--connect-rate", "100", "--hold", "1"}));
    QVERIFY(!w->network()->stats()->last_rejected().empty());
    // After a refresh tick the label must still show the connected phone, even though a rejection
    // is on record.
    QTest::qWait(2200);  // one tick of the 2-second timer at least
    QCOMPARE(phone_label(*w), QString("Connected: Stage iPhone"));

    // Once the phone is gone the refusal shows again: it stays until the next start.
    child<QPushButton>(*w, "start_btn")->click();  // stop
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
    QTRY_VERIFY_WITH_TIMEOUT(phone_label(*w).startsWith("Refused "), 5000);
  }

  void see_through_mode_takes_the_main_view_settings_data() {
    // Either see-through mode is entered for the first time, or the floating window already exists
    // from an earlier entry and was hidden.
    QTest::addColumn<bool>("existed_before");
    QTest::newRow("first entry") << false;
    QTest::newRow("floating window kept from before") << true;
  }
  void see_through_mode_takes_the_main_view_settings() {
    QFETCH(bool, existed_before);
    auto w = make_window(free_port());
    auto* transparent = child<QAction>(*w, "act_transparent");
    if (existed_before) {
      transparent->trigger();
      QVERIFY(w->float_win() != nullptr);
      transparent->trigger();
      QVERIFY(w->isVisible());
    }
    // A picture lying on its side, as a phone turned left sends it.
    w->capture()->orientation_changed(1);
    w->capture()->frame_ready(picture(390, 844));
    // Frame off, pointer on, another profile and a pointer colour are set on the main view. Each
    // must be copied to the floating view when see-through mode starts.
    child<QAction>(*w, "act_frame")->trigger();  // frame off
    child<QAction>(*w, "act_pointer")->trigger();
    choose(child<QComboBox>(*w, "frame_box"), "ipadpro13");
    w->view()->pointer_color = QColor("#00ff00");

    transparent->trigger();
    FloatingDevice* floating = w->float_win();
    QVERIFY(floating != nullptr);
    QVERIFY(transparent->isChecked());
    QVERIFY(floating->isVisible());
    QVERIFY(!w->isVisible());
    FrameView* view = floating->view();
    QVERIFY(!view->show_frame);
    QVERIFY(view->transparent_bg);
    QVERIFY(view->draggable);
    QVERIFY(view->pointer_enabled());
    QCOMPARE(view->pointer_color, QColor("#00ff00"));
    QCOMPARE(view->profile().key, std::string_view("ipadpro13"));
    QVERIFY(view->frame().has_value());
    QCOMPARE(view->orientation(), 1);
    QVERIFY(view->landscape());
    // The floating window takes the main view's size and the main window's outer top-left corner,
    // so the device stays where it was on screen.
    QCOMPARE(floating->size(), w->view()->size());
    QCOMPARE(floating->pos(), w->frameGeometry().topLeft());
    QCOMPARE(floating->windowTitle(), QString("Orvella"));
    QVERIFY(floating->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(floating->testAttribute(Qt::WA_TranslucentBackground));
    // A frameless translucent top-level window with no parent, so only the device shows over the
    // desktop.
    QVERIFY(floating->parentWidget() == nullptr);
    QCOMPARE(w->_views().size(), std::size_t{2});

    // Both views follow the source from here on.
    w->capture()->frame_ready(picture(844, 390));
    QCOMPARE(view->frame()->size(), QSize(844, 390));
    w->capture()->disconnected();
    QVERIFY(!view->frame().has_value());
    QVERIFY(!w->view()->frame().has_value());
  }

  void floating_window_hands_back_to_the_main_window_data() {
    // `how` names the input sent to the floating window. `leaves` says whether it must hand back
    // to the main window.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("pointer");
    QTest::addColumn<bool>("leaves");
    QTest::newRow("Escape") << "escape" << false << true;
    QTest::newRow("F11") << "f11" << false << true;
    QTest::newRow("close request") << "close" << false << true;
    QTest::newRow("other keys stay") << "key A" << false << false;
    QTest::newRow("pointer off: right double-click") << "double right" << false << true;
    QTest::newRow("pointer off: middle double-click") << "double middle" << false << true;
    QTest::newRow("pointer off: left double-click") << "double left" << false << true;
    QTest::newRow("pointer off: left double-click that dragged first")
        << "drag, double left" << false << false;
    QTest::newRow("pointer on: middle double-click") << "double middle" << true << true;
    QTest::newRow("pointer on: right double-click") << "double right" << true << true;
    QTest::newRow("pointer on: right double-click that dragged first")
        << "drag, double right" << true << false;
    QTest::newRow("pointer on: left double-click ripples") << "double left" << true << false;
  }
  void floating_window_hands_back_to_the_main_window() {
    QFETCH(QString, how);
    QFETCH(bool, pointer);
    QFETCH(bool, leaves);
    auto w = make_window(free_port());
    if (pointer) child<QAction>(*w, "act_pointer")->trigger();
    // Starting from full screen checks that handing back also ends full screen and restores the
    // toolbars and status bar.
    child<QAction>(*w, "act_fullscreen")->trigger();
    QVERIFY(w->isFullScreen());
    child<QAction>(*w, "act_transparent")->trigger();
    FloatingDevice* floating = w->float_win();
    QVERIFY(QTest::qWaitForWindowExposed(floating));

    const QPoint middle = floating->view()->rect().center();
    if (how == "escape") {
      QTest::keyClick(floating, Qt::Key_Escape);
    } else if (how == "f11") {
      QTest::keyClick(floating, Qt::Key_F11);
    } else if (how == "key A") {
      QTest::keyClick(floating, Qt::Key_A);
    } else if (how == "close") {
      // The floating window refuses the close request, so close() returns false. This row still
      // expects the hand-back to the main window.
      QVERIFY(!floating->close());  // refused
    } else if (how.startsWith("drag")) {
      // The first click moves the window; Qt makes the second one a double-click.
      const Qt::MouseButton button = how.endsWith("left") ? Qt::LeftButton : Qt::RightButton;
      const QPoint before = floating->pos();
      const QPoint by(30, 20);
      mouse(floating->view(), QEvent::MouseButtonPress, middle, button, button);
      mouse(floating->view(), QEvent::MouseMove, middle + by, Qt::NoButton, button);
      mouse(floating->view(), QEvent::MouseButtonRelease, middle + by, button, Qt::NoButton);
      QCOMPARE(floating->pos(), before + by);
      mouse(floating->view(), QEvent::MouseButtonDblClick, middle, button, button);
      mouse(floating->view(), QEvent::MouseButtonRelease, middle, button, Qt::NoButton);
    } else {
      // Any other row is a plain double-click with the button named at the end of `how`; middle
      // when neither left nor right.
      const Qt::MouseButton button = how.endsWith("left")    ? Qt::LeftButton
                                     : how.endsWith("right") ? Qt::RightButton
                                                             : Qt::MiddleButton;
      QTest::mouseDClick(floating->view(), button, {}, middle);
    }

    // The floating window is hidden, never destroyed, and reused on the next entry.
    QCOMPARE(w->float_win(), floating);  // kept for the next time, never destroyed
    if (!leaves) {
      QVERIFY(floating->isVisible());
      QVERIFY(!w->isVisible());
      QVERIFY(child<QAction>(*w, "act_transparent")->isChecked());
      return;
    }
    // On leaving: the floating window is hidden and the main window is shown normal, neither full
    // screen nor maximized, with the see-through action unchecked.
    QVERIFY(!floating->isVisible());
    QVERIFY(w->isVisible());
    QVERIFY(!w->isFullScreen());
    QVERIFY(!w->isMaximized());
    QVERIFY(!child<QAction>(*w, "act_transparent")->isChecked());
    QVERIFY(child<QToolBar>(*w, "toolbar_1")->isVisible());  // full screen's bare view ended
    QVERIFY(w->statusBar()->isVisible());
  }

  void fullscreen_is_left_by_escape_and_a_second_f11() {
    auto w = make_window(free_port());
    auto* fullscreen = child<QAction>(*w, "act_fullscreen");
    fullscreen->trigger();
    QVERIFY(w->isFullScreen());
    QTest::keyClick(w.get(), Qt::Key_Escape);
    QVERIFY(!w->isFullScreen());

    // F11 through the shortcut, with the focus in the port field.
    child<QSpinBox>(*w, "port_box")->setFocus();
    // F11 goes to the focused spin box, so only the window-wide shortcut can act on it. QTRY waits
    // for the state change.
    QTest::keyClick(w->focusWidget(), Qt::Key_F11);
    QTRY_VERIFY(w->isFullScreen());
    QTest::keyClick(w->focusWidget(), Qt::Key_F11);
    QTRY_VERIFY(!w->isFullScreen());
    // Escape in the normal window changes nothing.
    QTest::keyClick(w.get(), Qt::Key_Escape);
    QVERIFY(!w->isFullScreen());
    QVERIFY(w->isVisible());
  }

  void fullscreen_goes_to_the_chosen_monitor() {
    if (QGuiApplication::screens().size() < 2) QSKIP("needs two monitors (two_screens.json)");
    auto w = make_window(free_port());
    QScreen* second = QGuiApplication::screens()[1];
    QVERIFY(w->screen() != second);
    // The choice is kept by screen name and used only when full screen starts.
    choose(child<QComboBox>(*w, "screen_box"), second->name());
    child<QAction>(*w, "act_fullscreen")->trigger();
    QVERIFY(w->isFullScreen());
    QCOMPARE(w->windowHandle()->screen(), second);
    // QTRY waits for the platform to move and size the window onto the chosen screen.
    QTRY_COMPARE(w->geometry(), second->geometry());
    child<QAction>(*w, "act_fullscreen")->trigger();
    QVERIFY(!w->isFullScreen());
  }

  void monitor_entries_survive_monitors_coming_and_going() {
    if (QGuiApplication::screens().size() < 2) QSKIP("needs two monitors (two_screens.json)");
    auto w = make_window(free_port());
    auto* box = child<QComboBox>(*w, "screen_box");
    const QList<QScreen*> screens = QGuiApplication::screens();
    // A leading "Current" entry with no data, then one entry per screen labelled "number: name
    // (width×height)" with the name as data.
    QCOMPARE(box->count(), static_cast<int>(screens.size()) + 1);
    QCOMPARE(box->itemText(0), QString("Current"));
    QVERIFY(!box->itemData(0).isValid());
    for (int i = 0; i < screens.size(); ++i) {
      const QSize s = screens[i]->size();
      QCOMPARE(box->itemText(i + 1), QString("%1: %2 (%3×%4)")
                                         .arg(i + 1)
                                         .arg(screens[i]->name())
                                         .arg(s.width())
                                         .arg(s.height()));
      QCOMPARE(box->itemData(i + 1).toString(), screens[i]->name());
    }
    choose(box, screens[1]->name());

    // A monitor plugged in: the list is made again, the chosen monitor stays chosen, and the
    // refill does not report a change of its own.
    int changes = 0;
    connect(box, &QComboBox::currentIndexChanged, w.get(), [&] { ++changes; });
    // Emitting the signal by hand with an existing screen makes the window rebuild the list. The
    // chosen screen must stay chosen by name, with no currentIndexChanged on the way.
    emit qGuiApp->screenAdded(screens[0]);
    QCOMPARE(box->currentData().toString(), screens[1]->name());
    QCOMPARE(changes, 0);
    // The chosen monitor unplugged: back to "Current".
    emit qGuiApp->screenRemoved(screens[1]);
    QCOMPARE(box->currentIndex(), 0);
    QCOMPARE(box->count(), static_cast<int>(screens.size()));
    QCOMPARE(box->findData(screens[1]->name()), -1);
  }

  void always_on_top_sets_the_flag_on_the_native_window() {
    auto w = make_window(free_port());
    auto* on_top = child<QAction>(*w, "act_on_top");
    on_top->trigger();
    // The flag is set on the native window handle. Setting window flags on a Qt widget hides it,
    // so the window must still be visible afterwards.
    QVERIFY(w->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(w->isVisible());
    on_top->trigger();
    QVERIFY(!w->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
  }

  void pointer_and_frame_go_to_every_view() {
    auto w = make_window(free_port());
    child<QAction>(*w, "act_transparent")->trigger();
    // Entering and leaving see-through mode makes the floating view, so there are two views to
    // update.
    child<QAction>(*w, "act_transparent")->trigger();  // both views exist now
    auto* pointer = child<QAction>(*w, "act_pointer");
    pointer->trigger();
    for (FrameView* view : w->_views()) QVERIFY(view->pointer_enabled());
    // Turning the pointer on tells the user to drag with the right button in transparent mode.
    QCOMPARE(status_of(*w), QString("Pointer on — move the mouse over the device, click to "
                                    "ripple. (In transparent mode, drag with the RIGHT button.)"));
    pointer->trigger();
    for (FrameView* view : w->_views()) QVERIFY(!view->pointer_enabled());
    QCOMPARE(status_of(*w), QString("Pointer off."));
    child<QAction>(*w, "act_frame")->trigger();
    // Frame off reaches every view, the hidden floating one included.
    for (FrameView* view : w->_views()) QVERIFY(!view->show_frame);
  }

  void colour_dialogs_data() {
    // `action` is the object name of the action that opens the dialog; `title` is the dialog's
    // expected title.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("accept");
    QTest::newRow("background") << "act_background"
                                << "Background color" << true;
    QTest::newRow("background, cancelled") << "act_background"
                                           << "Background color" << false;
    QTest::newRow("pointer") << "act_pointer_color"
                             << "Pointer color" << true;
    QTest::newRow("pointer, cancelled") << "act_pointer_color"
                                        << "Pointer color" << false;
  }
  void colour_dialogs() {
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(bool, accept);
    auto w = make_window(free_port());
    child<QAction>(*w, "act_transparent")->trigger();
    child<QAction>(*w, "act_transparent")->trigger();
    const bool background = action == "act_background";
    const QColor before = background ? w->view()->bg_color : w->view()->pointer_color;
    QString asked_title;
    QColor initial;
    // The dialog callback is queued before the trigger, because the colour dialog runs modal
    // inside it.
    on_next_dialog<QColorDialog>([&](QColorDialog& d) {
      asked_title = d.windowTitle();
      initial = d.currentColor();
      d.setCurrentColor(QColor("#123456"));
      accept ? d.accept() : d.reject();
    });
    child<QAction>(*w, action)->trigger();
    QCOMPARE(asked_title, title);
    // The dialog opens on the view's current colour.
    QCOMPARE(initial, before);
    // Accept takes the colour set in the dialog; reject leaves the old one.
    const QColor want = accept ? QColor("#123456") : before;
    FrameView* floating = w->float_win()->view();
    if (background) {
      QCOMPARE(w->view()->bg_color, want);
      // A new background colour goes to the main view only; the floating view keeps its
      // see-through background.
      QVERIFY(floating->transparent_bg);  // the floating view stays see-through
    } else {
      QCOMPARE(w->view()->pointer_color, want);
      // A pointer colour goes to both views.
      QCOMPARE(floating->pointer_color, want);
    }
  }

  void frame_list_changes_the_main_view() {
    auto w = make_window(free_port());
    choose(child<QComboBox>(*w, "frame_box"), "iphone16");
    QCOMPARE(w->profile_key(), std::string("iphone16"));
    QCOMPARE(w->view()->profile().key, std::string_view("iphone16"));
  }

  void match_the_phone_data() {
    // `picture_first` says whether a picture arrives before "Match the phone" is chosen or only
    // afterwards.
    QTest::addColumn<QSize>("picture_size");
    QTest::addColumn<bool>("picture_first");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("status");
    QTest::newRow("portrait 11-14, picture first")
        << QSize(1170, 2532) << true << "iphone_notch"
        << "Frame matched to the phone: iPhone 11–14 (notch) (1170 × 2532).";
    QTest::newRow("landscape 11-14, picture later")
        << QSize(2532, 1170) << false << "iphone_notch"
        << "Frame matched to the phone: iPhone 11–14 (notch) (2532 × 1170).";
    QTest::newRow("16 Pro") << QSize(1206, 2622) << true << "iphone16pro"
                            << "Frame matched to the phone: iPhone 16 Pro (1206 × 2622).";
    QTest::newRow("iPad Pro 13") << QSize(2752, 2064) << false << "ipadpro13"
                                 << "Frame matched to the phone: iPad Pro 13\" (M4) (2752 × 2064).";
    // A 1179-wide screen arrives a pixel narrower or wider: H.264 4:2:0 codes even sizes only.
    QTest::newRow("16, one pixel narrower")
        << QSize(1178, 2556) << true << "iphone16"
        << "Frame matched to the phone: iPhone 16 / 16 Plus (1178 × 2556).";
    QTest::newRow("16, one pixel wider, later")
        << QSize(1180, 2556) << false << "iphone16"
        << "Frame matched to the phone: iPhone 16 / 16 Plus (1180 × 2556).";
    // A picture at half the screen size matches too, so matching goes by shape rather than exact
    // size.
    QTest::newRow("16 at half size") << QSize(590, 1278) << true << "iphone16"
                                     << "Frame matched to the phone: iPhone 16 / 16 Plus (590 × "
                                        "1278).";
    // With no profile near the picture's size, the current profile is kept and the status names
    // it.
    QTest::newRow("no model near that size")
        << QSize(1080, 1920) << true << "iphone16promax"
        << "No device frame has a 1080 × 1920 screen like the phone's; keeping iPhone 16 Pro Max.";
  }
  void match_the_phone() {
    QFETCH(QSize, picture_size);
    QFETCH(bool, picture_first);
    QFETCH(QString, profile);
    QFETCH(QString, status);
    auto w = make_window(free_port());
    auto* frames = child<QComboBox>(*w, "frame_box");
    if (picture_first)
      w->capture()->frame_ready(picture(picture_size.width(), picture_size.height()));
    choose(frames, QString::fromLatin1(MATCH_PHONE));
    if (!picture_first) {
      // Chosen before any picture, the window only announces the match in the status bar.
      QCOMPARE(status_of(*w),
               QString("The frame will match the phone's model when its picture arrives."));
      w->capture()->frame_ready(picture(picture_size.width(), picture_size.height()));
    }
    QCOMPARE(QString::fromStdString(w->profile_key()), profile);
    QCOMPARE(w->view()->profile().key, profile.toStdString());
    QCOMPARE(status_of(*w), status);
    // The frame box stays on the match entry while the profile key follows the phone.
    QCOMPARE(frames->currentData().toString(), QString::fromLatin1(MATCH_PHONE));
  }

  void match_the_phone_follows_a_new_phone_until_a_model_is_chosen() {
    auto w = make_window(free_port());
    auto* frames = child<QComboBox>(*w, "frame_box");
    choose(frames, QString::fromLatin1(MATCH_PHONE));
    w->capture()->frame_ready(picture(1170, 2532));
    QCOMPARE(w->profile_key(), std::string("iphone_notch"));
    // While matching is on, a picture of another size switches the profile again.
    w->capture()->frame_ready(picture(1320, 2868));  // another phone
    QCOMPARE(w->profile_key(), std::string("iphone16promax"));
    // Choosing a model by hand ends matching, so the next picture leaves the profile alone.
    choose(frames, "iphone16");
    w->capture()->frame_ready(picture(1170, 2532));
    QCOMPARE(w->profile_key(), std::string("iphone16"));
  }

  void pairing_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("network source") << "network";
    QTest::newRow("USB source: the stand-in target") << "usb";
  }
  void pairing() {
    QFETCH(QString, source);
    const int port = free_port();
    auto w = make_window(port);
    if (source == "usb") {
      switch_source(*w, "usb");
      // With USB current, the port is changed, and the pairing dialog must show the spin box's
      // value rather than a listener's.
      const int other = free_port();
      child<QSpinBox>(*w, "port_box")->setValue(other);
    }
    const pairing::Identity before = w->identity();
    QString shown_port;
    on_next_dialog<PairDialog>([&](PairDialog& d) {
      shown_port = child<QLabel>(d, "port")->text();
      // The confirmation box is modal. Its answer is queued before the forget button that opens it
      // is clicked.
      answer_next_question(QMessageBox::Yes);
      child<QPushButton>(d, "forget")->click();
      d.accept();
    });
    child<QPushButton>(*w, "pair_btn")->click();
    QCOMPARE(shown_port, QString::number(child<QSpinBox>(*w, "port_box")->value()));
    // Forgetting paired phones makes a new pairing key but keeps the certificate fingerprint.
    QVERIFY(w->identity().k != before.k);  // forgotten: a new pairing key
    QCOMPARE(w->identity().fp, before.fp);
    if (source == "network") {
      QVERIFY(w->network()->identity().k == w->identity().k);
    } else {
      // With USB current there is no network source; the one made on switching back must carry the
      // new key.
      switch_source(*w, "network");  // the next network source pairs with the new key
      QVERIFY(w->network()->identity().k == w->identity().k);
    }
  }

  void diagnostics_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("network source") << "network";
    QTest::newRow("USB source") << "usb";
  }
  void diagnostics() {
    QFETCH(QString, source);
    const int port = free_port();
    auto w = make_window(port);
    if (source == "usb") switch_source(*w, "usb");
    QString title, verdict, report;
    bool modal = false, finished = false;
    on_next_dialog<DiagnosticsDialog>([&](DiagnosticsDialog& d) {
      title = d.windowTitle();
      modal = d.isModal();
      // The checks run on a worker; every one of them has a time limit.
      finished = QTest::qWaitFor([&] { return !d.running(); }, 60000);
      verdict = d.verdict();
      report = d.report_text();
      d.accept();
    });
    child<QPushButton>(*w, "diagnostics_btn")->click();
    QCOMPARE(title, DIAGNOSTICS_TITLE);
    QVERIFY(modal);
    QVERIFY(finished);
    if (source == "usb") {
      // For a USB source the dialog has no listener to check; it shows a fixed text and no
      // verdict.
      QCOMPARE(report, OTHER_SOURCE_TEXT);
      QCOMPARE(verdict, QString());
      return;
    }
    // The report is about the window's own listener.
    QVERIFY2(report.startsWith(
                 QString("[OK]   Listener: Orvella is listening on port %1 (TLS 1.3, paired phones "
                         "only).")
                     .arg(port)),
             qPrintable(report));
    QVERIFY(!verdict.isEmpty());
  }

  // With a phone streaming, the headline says so even after an earlier wrong key, which stays
  // in the report as history.
  void diagnostics_with_a_phone_streaming() {
    const int port = free_port();
    auto w = make_window(port);
    // From another address, so that its back-off does not hold the real phone back.
    const PhoneRun wrong =
        receiver::test::run_phone(phone_args(port, {"--wrong-key", "--source", "127.0.0.2"}));
    QVERIFY(wrong.status != 0);
    // QTRY waits until the source has counted exactly one failed handshake.
    QTRY_COMPARE(w->network()->stats()->auth_failures.load(), std::int64_t{1});
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--name", "Stage iPhone", "--size", "320x240", "--seconds", "60"}));
    QTRY_VERIFY_WITH_TIMEOUT(w->view()->frame().has_value(), PHONE_MS);

    QString verdict, report;
    bool finished = false;
    on_next_dialog<DiagnosticsDialog>([&](DiagnosticsDialog& d) {
      finished = QTest::qWaitFor([&] { return !d.running(); }, 60000);
      verdict = d.verdict();
      report = d.report_text();
      d.accept();
    });
    child<QPushButton>(*w, "diagnostics_btn")->click();
    QVERIFY(finished);
    // The headline is for the stream, with a picture count that starts at one or more, while the
    // earlier wrong key appears only as history in the report.
    const QRegularExpression headline(
        "^Connected: Stage iPhone \\(127\\.0\\.0\\.1\\) — streaming, [1-9][0-9]* pictures so "
        "far\\.$");
    QVERIFY2(headline.match(verdict).hasMatch(), qPrintable(verdict));
    QVERIFY2(report.contains("[INFO] Rejected handshakes (earlier): 1 (wrong key, timeout or not "
                             "Orvella).\n"),
             qPrintable(report));
    QVERIFY2(report.contains("[INFO] Last error (earlier): Rejected 127.0.0.2: not paired (wrong "
                             "key)."),
             qPrintable(report));

    // Stop ends the 60-second stream, so the phone child exits before the test returns.
    child<QPushButton>(*w, "start_btn")->click();  // stop
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
  }

  void stand_in_target_hands_a_new_identity_to_the_window() {
    const pairing::Identity first = pairing::load_or_create(_dir->path(), "Studio PC");
    std::optional<pairing::Identity> seen;
    // The callback receives each identity the target is given. The port passed in is kept as is.
    PairingTargetStandIn target(first, 7100, [&](const pairing::Identity& id) { seen = id; });
    QCOMPARE(target.port(), 7100);
    // A new identity with a new pairing key, as forgetting paired phones gives.
    const pairing::Identity next = pairing::forget_paired_phones(first);
    target.set_identity(next);
    QVERIFY(target.identity().k == next.k);
    QVERIFY(seen && seen->k == next.k);
  }

  void closing_while_a_phone_streams_ends_everything() {
    const int port = free_port();
    auto w = make_window(port);
    auto phone = receiver::test::start_phone(
        phone_args(port, {"--name", "Stage iPhone", "--size", "640x480", "--seconds", "30"}));
    QTRY_VERIFY_WITH_TIMEOUT(w->view()->frame().has_value(), PHONE_MS);
    child<QAction>(*w, "act_transparent")->trigger();
    // QPointer becomes null when the floating window is deleted, which the close check below
    // relies on.
    QPointer<FloatingDevice> floating = w->float_win();
    // The decoder child's pid is taken while streaming, to check after closing that the process is
    // gone.
    const std::optional<pid_t> decoder = w->network()->decoder()->child_pid();
    QVERIFY(decoder.has_value());
    QVERIFY(own_segments() > 0);

    // Closing must end the stream, the listener, the decoder child and the shared memory, and
    // delete the floating window.
    QVERIFY(w->close());
    QVERIFY(floating.isNull());  // deleted with its link cut
    QVERIFY(!w->network()->listening());
    QVERIFY(!port_taken(port));
    QVERIFY(!w->network()->decoder()->child_pid().has_value());
    // The child exits asynchronously, so QTRY waits for its /proc entry to go.
    QTRY_VERIFY(!process_exists(*decoder));
    QCOMPARE(own_segments(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ready(phone), PHONE_MS);
    // The phone reports that the PC closed the connection, not that it lost it.
    QVERIFY(phone.get().summary["closed_by_pc"].get<bool>());
  }
};

ORVELLA_GUI_TEST(TestMainWindow);

}  // namespace orvella::ui

#include "test_main_window.moc"
