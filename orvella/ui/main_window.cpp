/*
 * Builds the main window's toolbar, status bar and central FrameView, then makes the current
 * capture source through the SourceFactory and wires its signals into the window. Frames travel
 * from the source straight to every FrameView (the main one and, once it exists, the floating one)
 * and to _frame_arrived for "Match the phone". Status texts go to the status bar, running_changed
 * flips the Start/Stop label, and phone_changed sets the label and title. Switching the source
 * list or the port tears down or retunes the source, and closing stops recording and the source
 * and then quits.
 */
#include "orvella/ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include "orvella/capture/usb.h"
#include "orvella/pairing/identity.h"
#include "orvella/ui/app_icon.h"
#include "orvella/ui/capture_tools.h"
#include "orvella/ui/diagnostics_dialog.h"
#include "orvella/ui/floating_device.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/pair_dialog.h"
#include "orvella/ui/profiles.h"
#include "orvella/ui/sound_controls.h"

namespace orvella::ui {
namespace {

#ifdef __APPLE__
// Fixed at compile time; it only changes the USB entry's label and adds the status hint when no
// USB device is found.
constexpr bool ON_MAC = true;
#else
constexpr bool ON_MAC = false;
#endif

// NETWORK and USB are the source list's item data and the only values _source takes. START and
// STOP are also what _toggle compares the button text against, so the label and the test must stay
// the same strings.
const QString NETWORK = QStringLiteral("network");
const QString USB = QStringLiteral("usb");
const QString START = QStringLiteral("Start");
const QString STOP = QStringLiteral("Stop");

// Shown with the macOS USB choice, which finds no device on current macOS versions.
const QString USB_UNAVAILABLE_MAC = QStringLiteral(
    "USB screen capture isn't available on modern macOS — Apple restricts the iPhone screen "
    "stream to QuickTime Player. Use the “Network (iOS app)” source instead (it's what this app "
    "is built around), or open QuickTime Player ▸ File ▸ New Movie Recording and pick your "
    "iPhone for a plain, unframed mirror.");

// Wayland has no way for a client to keep its window above others; under XWayland the
// window manager still honours the request.
const QString ON_TOP_NEEDS_X11 = QStringLiteral(
    "Wayland doesn't let a program keep its own window on top. For Always on top, start "
    "Orvella with QT_QPA_PLATFORM=xcb (it then runs through XWayland).");

// True for any Qt platform plugin whose name begins with "wayland", not only the exact name.
bool on_wayland() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Uses the view's explicit length, so the text need not be null-terminated.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The label is parented to the bar, which owns and deletes it.
QLabel* toolbar_label(QToolBar* bar, const QString& text) {
  auto* label = new QLabel(text, bar);
  bar->addWidget(label);
  return label;
}

}  // namespace

// Stores the identity first, then hands the stored copy to the callback, so the window's identity
// follows the dialog's at once.
void PairingTargetStandIn::set_identity(pairing::Identity identity) {
  _identity = std::move(identity);
  if (_on_new_identity) _on_new_identity(_identity);
}

// The identity is loaded in the initializer list, so a failure there throws before any widget
// exists.
MainWindow::MainWindow(SourceFactory sources, bool allow_loopback, std::optional<int> port,
                       QWidget* parent, audio::PlayerOptions sound)
    : QMainWindow(parent),
      _sources(std::move(sources)),
      _allow_loopback(allow_loopback),
      _identity(pairing::load_or_create()),
      _profile_key(DEFAULT_PROFILE) {
  setWindowTitle(QStringLiteral("Orvella"));
  setWindowIcon(app_icon());
  resize(520, 980);

  // Dereferences the lookup for DEFAULT_PROFILE directly, so that key must exist in the profile
  // table.
  _view = new FrameView(*find_profile(_profile_key), this);
  _view->setObjectName(QStringLiteral("view"));
  setCentralWidget(_view);

  // The toolbar must come before _make_capture, which reads the port field's value.
  _build_toolbar(port.value_or(capture::DEFAULT_PORT));
  // Snapshots and recordings take the floating view while the floating window is visible, and the
  // main view otherwise.
  _tools = new CaptureTools(
      this, [this] { return _float_win && _float_win->isVisible() ? _float_win->view() : _view; });
  connect(_tools, &CaptureTools::status, this, &MainWindow::_show_status);
  _sound = new SoundControls(this, std::move(sound));
  connect(_sound, &SoundControls::status, this, &MainWindow::_show_status);

  _phone_label = new QLabel(QStringLiteral("No phone connected"), this);
  _phone_label->setObjectName(QStringLiteral("phone_label"));
  statusBar()->addPermanentWidget(_phone_label);

  // Every 2 s, polls the network source for the reason it last refused a connection.
  _reject_timer.setInterval(2000);
  connect(&_reject_timer, &QTimer::timeout, this, &MainWindow::_show_last_rejected);
  _reject_timer.start();

  // Runs only after _tools and _sound exist, because it hands the new source to both.
  _make_capture();
  _show_status(QStringLiteral("Ready. Choose a source and press Start."));
  _refresh_devices();
  // The phone app should find the PC listening without a click.
  if (_source == NETWORK) _toggle();
}

// Detaches the floating window from this one before deleting it. The QPointer is already null if
// closeEvent deleted it, so it is never deleted twice.
MainWindow::~MainWindow() {
  if (_float_win) {
    _float_win->set_owner(nullptr);
    delete _float_win.data();
  }
}

void MainWindow::_build_toolbar(int port) {
  // The controls in order, left to right, in rows: at the window's 520 pixels one row would
  // show the first two lists and hide the rest, "Pair iPhone" and Start included, behind an
  // overflow button.
  int rows = 0;
  QToolBar* bar = nullptr;
  // The first call only adds a toolbar; each later one adds a break first, so the new bar starts a
  // new line. The rows are numbered 1 to 4 in titles and object names.
  const auto next_row = [&] {
    if (rows > 0) addToolBarBreak();
    bar = addToolBar(QStringLiteral("Controls %1").arg(++rows));
    bar->setObjectName(QStringLiteral("toolbar_%1").arg(rows));
    bar->setMovable(false);
  };
  next_row();

  toolbar_label(bar, QStringLiteral(" Source "));
  _source_box = new QComboBox(bar);
  _source_box->setObjectName(QStringLiteral("source_box"));
  _source_box->addItem(QStringLiteral("Network (iOS app)"), NETWORK);
  // The item data stays USB on macOS; only the label warns.
  _source_box->addItem(
      ON_MAC ? QStringLiteral("USB (unavailable on macOS)") : QStringLiteral("USB (usbcap)"), USB);
  bar->addWidget(_source_box);

  toolbar_label(bar, QStringLiteral(" Device "));
  _device_box = new QComboBox(bar);
  _device_box->setObjectName(QStringLiteral("device_box"));
  _device_box->setMinimumWidth(180);
  bar->addWidget(_device_box);

  auto* rescan = new QToolButton(bar);
  rescan->setText(QStringLiteral("↻"));
  rescan->setObjectName(QStringLiteral("rescan_btn"));
  rescan->setToolTip(QStringLiteral("Rescan for USB devices"));
  bar->addWidget(rescan);

  next_row();
  toolbar_label(bar, QStringLiteral(" Port "));
  _port_box = new QSpinBox(bar);
  _port_box->setObjectName(QStringLiteral("port_box"));
  _port_box->setRange(1024, 65535);
  _port_box->setValue(port);  // out-of-range values are clamped into the range
  // A typed port takes effect when it is complete (Enter or leaving the field), not at every
  // digit: typing 10240 must not restart the listener on 1024 on the way.
  _port_box->setKeyboardTracking(false);
  _port_box->setToolTip(QStringLiteral(
      "Port the iOS app connects to. Changing it means pairing the phone again (the port is in "
      "the QR code)."));
  bar->addWidget(_port_box);

  bar->addSeparator();

  toolbar_label(bar, QStringLiteral(" Frame "));
  _frame_box = new QComboBox(bar);
  _frame_box->setObjectName(QStringLiteral("frame_box"));
  // Each profile's key is its item data, with MATCH_PHONE appended last. The selection is set to
  // the entry whose data equals the current profile key.
  for (const DeviceProfile& p : PROFILES) _frame_box->addItem(qs(p.name), qs(p.key));
  _frame_box->addItem(QStringLiteral("Match the phone"), QString::fromLatin1(MATCH_PHONE));
  _frame_box->setCurrentIndex(_frame_box->findData(qs(_profile_key)));
  bar->addWidget(_frame_box);

  bar->addSeparator();

  auto* pair = new QPushButton(QStringLiteral("Pair iPhone"), bar);
  pair->setObjectName(QStringLiteral("pair_btn"));
  pair->setToolTip(
      QStringLiteral("Show the QR code the Orvella iOS app scans to pair with this PC"));
  bar->addWidget(pair);

  _start_btn = new QPushButton(START, bar);
  _start_btn->setObjectName(QStringLiteral("start_btn"));
  bar->addWidget(_start_btn);

  next_row();
  _act_frame = bar->addAction(QStringLiteral("Frame on/off"));
  _act_frame->setObjectName(QStringLiteral("act_frame"));
  _act_frame->setCheckable(true);
  _act_frame->setChecked(true);

  QAction* background = bar->addAction(QStringLiteral("Background…"));
  background->setObjectName(QStringLiteral("act_background"));

  _act_pointer = bar->addAction(QStringLiteral("Pointer"));
  _act_pointer->setObjectName(QStringLiteral("act_pointer"));
  _act_pointer->setCheckable(true);
  _act_pointer->setToolTip(QStringLiteral(
      "Presenter pointer: a spotlight follows your mouse over the device, click to ripple (iOS "
      "can't report real finger positions)"));

  QAction* pointer_color = bar->addAction(QStringLiteral("Pointer color…"));
  pointer_color->setObjectName(QStringLiteral("act_pointer_color"));

  _act_transparent = bar->addAction(QStringLiteral("Transparent bg"));
  _act_transparent->setObjectName(QStringLiteral("act_transparent"));
  _act_transparent->setCheckable(true);
  _act_transparent->setToolTip(
      QStringLiteral("Show only the device — the desktop or your slides show through"));

  next_row();
  toolbar_label(bar, QStringLiteral(" Display "));
  _screen_box = new QComboBox(bar);
  _screen_box->setObjectName(QStringLiteral("screen_box"));
  _screen_box->setToolTip(QStringLiteral("Monitor used for full screen"));
  // Sized for a short entry; the open list shows the long ones whole.
  _screen_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  _screen_box->setMinimumContentsLength(10);
  bar->addWidget(_screen_box);
  // Fills the list before any handler is connected.
  _fill_screens();

  _act_fullscreen = bar->addAction(QStringLiteral("Full screen (F11)"));
  _act_fullscreen->setObjectName(QStringLiteral("act_fullscreen"));
  _act_fullscreen->setShortcut(QKeySequence(Qt::Key_F11));
  // Also an action of the window itself, so F11 works wherever the focus is.
  addAction(_act_fullscreen);

  _act_on_top = bar->addAction(QStringLiteral("Always on top"));
  _act_on_top->setObjectName(QStringLiteral("act_on_top"));
  _act_on_top->setCheckable(true);

  bar->addSeparator();

  _diagnostics_btn = new QPushButton(QStringLiteral("Diagnostics"), bar);
  _diagnostics_btn->setObjectName(QStringLiteral("diagnostics_btn"));
  _diagnostics_btn->setToolTip(
      QStringLiteral("Check the listener, firewall, network and incoming video"));
  bar->addWidget(_diagnostics_btn);

  // Connected only now that every list is filled and selected, so building the toolbar runs
  // none of the handlers. Actions use `triggered`, which only the user fires: setChecked from
  // the code (the floating window leaving see-through mode) must not run them again.
  connect(_source_box, &QComboBox::currentIndexChanged, this, &MainWindow::_source_changed);
  connect(rescan, &QToolButton::clicked, this, &MainWindow::_refresh_devices);
  connect(_port_box, &QSpinBox::valueChanged, this, &MainWindow::_port_changed);
  connect(_frame_box, &QComboBox::currentIndexChanged, this, &MainWindow::_profile_changed);
  connect(pair, &QPushButton::clicked, this, &MainWindow::_show_pairing);
  connect(_start_btn, &QPushButton::clicked, this, &MainWindow::_toggle);
  connect(_act_frame, &QAction::triggered, this, &MainWindow::_toggle_frame);
  connect(background, &QAction::triggered, this, &MainWindow::_choose_background);
  connect(_act_pointer, &QAction::triggered, this, &MainWindow::_toggle_pointer);
  connect(pointer_color, &QAction::triggered, this, &MainWindow::_choose_pointer_color);
  connect(_act_transparent, &QAction::triggered, this, &MainWindow::_toggle_transparent);
  connect(_act_fullscreen, &QAction::triggered, this, &MainWindow::_toggle_fullscreen);
  connect(_act_on_top, &QAction::triggered, this, &MainWindow::_toggle_on_top);
  connect(_diagnostics_btn, &QPushButton::clicked, this, &MainWindow::_show_diagnostics);
  // On removal the departing screen is passed along so it is skipped even if Qt still lists it.
  connect(qGuiApp, &QGuiApplication::screenAdded, this, &MainWindow::_fill_screens);
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, &MainWindow::_screen_removed);
}

// Returns null unless the network source is current and the object really is a NetworkCapture.
capture::NetworkCapture* MainWindow::network() const {
  return _source == NETWORK ? dynamic_cast<capture::NetworkCapture*>(_capture.get()) : nullptr;
}

capture::DeviceSource* MainWindow::_device() const {
  return _source == USB ? dynamic_cast<capture::DeviceSource*>(_capture.get()) : nullptr;
}

FloatingDevice* MainWindow::float_win() const {
  return _float_win.data();
}

// The main view always comes first.
std::vector<FrameView*> MainWindow::_views() const {
  std::vector<FrameView*> views{_view};
  if (_float_win) views.push_back(_float_win->view());
  return views;
}

// Qt drops these connections when the source object is destroyed, so a view never needs
// disconnecting by hand.
void MainWindow::_connect_view(FrameView* view) {
  capture::Source* source = _capture.get();
  connect(source, &capture::Source::frame_ready, view, &FrameView::set_frame);
  connect(source, &capture::Source::disconnected, view, &FrameView::clear_frame);
  connect(source, &capture::Source::orientation_changed, view, &FrameView::set_orientation);
}

void MainWindow::_make_capture() {
  if (_capture) {
    // The old source's last text ("Connected: … — streaming.") would outlive it. Cleared
    // first, so that what stopping itself reports stays.
    statusBar()->clearMessage();
    // Stopping a source reports its failures as status texts; anything it still throws must
    // not keep the user from switching.
    try {
      _capture->stop();
    } catch (...) {
    }
    // Destroying the old source also ends all of its connections to the views and to this window.
    _capture.reset();
  }
  if (_source == NETWORK) {
    // Passes the window's current identity, so an identity changed while USB was current reaches
    // the next network source.
    _capture = _sources.network(_port_box->value(), _identity, _allow_loopback);
  } else {
    _capture = _sources.usb();
  }
  // Connects the floating view too if it exists, so it follows source switches.
  for (FrameView* view : _views()) _connect_view(view);
  capture::Source* source = _capture.get();
  connect(source, &capture::Source::status, this, &MainWindow::_show_status);
  connect(source, &capture::Source::running_changed, this, &MainWindow::_running_changed);
  connect(source, &capture::Source::phone_changed, this, &MainWindow::_phone_changed);
  connect(source, &capture::Source::frame_ready, this, &MainWindow::_frame_arrived);
  _tools->set_source(source);
  _sound->set_source(source);
  // Resets the label and title for the new source: "No phone connected" for network, empty for
  // USB.
  _phone_changed(QString());
}

void MainWindow::_source_changed(int index) {
  // _source must be set before _make_capture and _refresh_devices, which both branch on it.
  _source = _source_box->itemData(index).toString();
  _device_box->setEnabled(_source == USB);
  _make_capture();
  _refresh_devices();
}

// Rebuilds the device list from scratch. Under the network source it shows one disabled
// placeholder with an empty id.
void MainWindow::_refresh_devices() {
  _device_box->clear();
  capture::DeviceSource* device = _device();
  if (device == nullptr) {
    _device_box->addItem(QStringLiteral("— (network source)"), QString());
    _device_box->setEnabled(false);
    return;
  }
  _device_box->setEnabled(true);
  // May block the GUI thread while the platform queries its devices.
  const std::vector<capture::DeviceSource::Device> devices = device->list_devices();
  if (devices.empty()) {
    // The hint entry carries an empty id, like the placeholder.
    _device_box->addItem(QString::fromUtf8(capture::NO_DEVICE_HINT.data(),
                                           static_cast<qsizetype>(capture::NO_DEVICE_HINT.size())),
                         QString());
    if (ON_MAC) _show_status(USB_UNAVAILABLE_MAC);
    return;
  }
  // Each name is shown with its id as data, which _toggle copies into the source's udid.
  for (const capture::DeviceSource::Device& d : devices) _device_box->addItem(d.name, d.id);
}

void MainWindow::_toggle() {
  // Decides by the button text, which changes only through running_changed, not by asking the
  // source.
  if (_start_btn->text() == START) {
    // The hint entries carry no id: the source then opens the first device it finds.
    if (capture::DeviceSource* device = _device())
      device->udid = _device_box->currentData().toString();
    _capture->start();
  } else {
    // As when switching: a stopped source's last text must not say it still streams.
    statusBar()->clearMessage();
    _capture->stop();
  }
}

void MainWindow::_running_changed(bool running) {
  _start_btn->setText(running ? STOP : START);
}

// Reached only for completed values, because keyboard tracking is off.
void MainWindow::_port_changed(int port) {
  capture::NetworkCapture* net = network();
  if (net == nullptr) return;  // the next network source is made with the field's value
  // A listening source is stopped, retuned and restarted so it binds the new port. Otherwise only
  // the port is stored for the next start.
  if (net->listening()) {
    net->stop();
    net->set_port(port);
    net->start();
  } else {
    net->set_port(port);
  }
}

void MainWindow::_profile_changed(int index) {
  const QString key = _frame_box->itemData(index).toString();
  // Clearing _matched_size makes the next picture of any size trigger a match. With a frame
  // already shown, the match runs now.
  if (key == QLatin1String(MATCH_PHONE)) {
    _matching = true;
    _matched_size = QSize();
    if (_view->frame()) {
      _match_phone(_view->frame()->size());
    } else {
      _show_status(
          QStringLiteral("The frame will match the phone's model when its picture arrives."));
    }
    return;
  }
  // Choosing a named model turns matching off, so later pictures no longer override the choice.
  _matching = false;
  _apply_profile(key.toStdString());
}

// An unknown key is ignored and the current profile stays. Only the main view changes here; the
// floating view copies it on entering see-through mode.
void MainWindow::_apply_profile(const std::string& key) {
  const DeviceProfile* profile = find_profile(key);
  if (profile == nullptr) return;
  _profile_key = key;
  _view->set_profile(*profile);
}

void MainWindow::_frame_arrived(const QImage& img) {
  // Runs for every frame but matches only on a size change. For example, frames of 1170 × 2532
  // after a first match at that size do nothing, while a frame of 2532 × 1170 matches again.
  if (_matching && img.size() != _matched_size) _match_phone(img.size());
}

void MainWindow::_match_phone(QSize picture) {
  // Recorded even when no profile fits, so an unmatched size is reported once and not on every
  // frame.
  _matched_size = picture;
  const QString size = QStringLiteral("%1 × %2").arg(picture.width()).arg(picture.height());
  const DeviceProfile* match = find_profile_for_screen(picture.width(), picture.height());
  if (match == nullptr) {
    _show_status(QStringLiteral("No device frame has a %1 screen like the phone's; keeping %2.")
                     .arg(size, qs(_view->profile().name)));
    return;
  }
  _apply_profile(std::string(match->key));
  _show_status(QStringLiteral("Frame matched to the phone: %1 (%2).").arg(qs(match->name), size));
}

void MainWindow::_toggle_frame(bool on) {
  // Applies to every view, so both windows stay alike.
  for (FrameView* view : _views()) {
    view->show_frame = on;
    view->update();
  }
}

void MainWindow::_choose_background() {
  // Starts from the main view's colour and changes only the main view. A cancelled dialog returns
  // an invalid colour and changes nothing.
  const QColor color =
      QColorDialog::getColor(_view->bg_color, this, QStringLiteral("Background color"));
  if (!color.isValid()) return;
  _view->bg_color = color;
  _view->update();
}

void MainWindow::_toggle_pointer(bool on) {
  // Every view gets the pointer setting, and a status text explains how to use it.
  for (FrameView* view : _views()) view->set_pointer_enabled(on);
  _show_status(on ? QStringLiteral("Pointer on — move the mouse over the device, click to ripple. "
                                   "(In transparent mode, drag with the RIGHT button.)")
                  : QStringLiteral("Pointer off."));
}

void MainWindow::_choose_pointer_color() {
  const QColor color =
      QColorDialog::getColor(_view->pointer_color, this, QStringLiteral("Pointer color"));
  if (!color.isValid()) return;
  // Unlike the background, the pointer colour goes to every view.
  for (FrameView* view : _views()) {
    view->pointer_color = color;
    view->update();
  }
}

void MainWindow::_toggle_transparent(bool checked) {
  if (checked) {
    // Made once, on first entry. It gets the main view's profile, the tools' and sound's
    // shortcuts, the current source's signals, and the last frame, so it does not open blank.
    if (!_float_win) {
      _float_win = new FloatingDevice(_view->profile(), this);
      _float_win->setWindowIcon(windowIcon());
      _tools->add_shortcuts_to(_float_win);
      _sound->add_shortcuts_to(_float_win);
      FrameView* floating = _float_win->view();
      if (_capture) _connect_view(floating);
      if (_view->frame()) {
        // The orientation first, so the picture is laid out the way it is shown here.
        floating->set_orientation(_view->orientation());
        floating->set_frame(*_view->frame());
      }
    }
    FrameView* floating = _float_win->view();
    // Copied on every entry, because the settings may have changed while the floating window was
    // hidden.
    floating->set_profile(_view->profile());
    floating->show_frame = _view->show_frame;
    floating->pointer_color = _view->pointer_color;
    floating->set_pointer_enabled(_view->pointer_enabled());
    _float_win->resize(_view->size());
    // Takes the main window's place and its view's size, then the main window hides.
    _float_win->move(frameGeometry().topLeft());
    _float_win->show();
    _float_win->raise();
    _float_win->activateWindow();
    hide();
  } else {
    if (_float_win) _float_win->hide();
    showNormal();
    raise();
    activateWindow();
  }
  // Syncs the action when the floating window calls with false. setChecked does not emit
  // triggered, so this does not call itself again.
  _act_transparent->setChecked(checked);
}

void MainWindow::_fill_screens() {
  _fill_screens_without(nullptr);
}

void MainWindow::_screen_removed(QScreen* screen) {
  _fill_screens_without(screen);
}

void MainWindow::_fill_screens_without(const QScreen* leaving) {
  // Remembers the chosen screen by name and blocks signals while the list is rebuilt. The numbers
  // count only the screens listed.
  const QVariant chosen = _screen_box->currentData();
  const QSignalBlocker quiet(_screen_box);
  _screen_box->clear();
  _screen_box->addItem(QStringLiteral("Current"), QVariant());
  int number = 0;
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen == leaving) continue;
    const QSize size = screen->size();
    _screen_box->addItem(QStringLiteral("%1: %2 (%3×%4)")
                             .arg(++number)
                             .arg(screen->name())
                             .arg(size.width())
                             .arg(size.height()),
                         screen->name());
  }
  // "Current" has no data, so an unset choice returns to index 0. A name that is gone makes
  // findData return -1, which also falls back to 0. For example, a chosen DP-2 that was unplugged
  // becomes "Current".
  const int again = chosen.isValid() ? _screen_box->findData(chosen) : 0;
  _screen_box->setCurrentIndex(again >= 0 ? again : 0);
}

void MainWindow::_toggle_fullscreen() {
  // The same action leaves full screen again.
  if (isFullScreen()) {
    showNormal();
    return;
  }
  const QVariant name = _screen_box->currentData();
  QScreen* target = nullptr;
  if (name.isValid()) {
    for (QScreen* screen : QGuiApplication::screens()) {
      // Compares by name; with duplicate names the last match wins.
      if (screen->name() == name.toString()) target = screen;
    }
  }
  // "Current" or the monitor the window is already on goes full screen in place.
  if (target != nullptr && target != screen()) {
    // On Wayland the move is ignored; the screen given to the native window is what tells
    // the compositor which output to fill.
    if (QWindow* handle = windowHandle()) handle->setScreen(target);
    move(target->availableGeometry().topLeft());
  }
  showFullScreen();
}

void MainWindow::_toggle_on_top(bool on) {
  if (QWindow* handle = windowHandle()) {
    // On the native window, so that the window is not hidden and shown again.
    handle->setFlag(Qt::WindowStaysOnTopHint, on);
  } else {
    // Before a native window exists, changing the flag can hide the widget, so show() brings it
    // back.
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    show();
  }
  // The flag is still set on Wayland; only the hint is added there.
  if (on && on_wayland()) _show_status(ON_TOP_NEEDS_X11);
}

void MainWindow::_phone_changed(const QString& name) {
  // A non-empty name means a connected phone; the label's "Connected" prefix is what
  // _show_last_rejected checks.
  if (!name.isEmpty()) {
    _phone_label->setText(QStringLiteral("Connected: %1").arg(name));
    setWindowTitle(QStringLiteral("Orvella — %1").arg(name));
    return;
  }
  // With USB the label is left empty rather than saying no phone.
  _phone_label->setText(_source == NETWORK ? QStringLiteral("No phone connected") : QString());
  setWindowTitle(QStringLiteral("Orvella"));
}

void MainWindow::_show_last_rejected() {
  capture::NetworkCapture* net = network();
  if (net == nullptr) return;
  const std::string why = net->stats()->last_rejected();
  // Shows a refusal only when a reason exists and no phone is connected, so a live connection's
  // label is never overwritten.
  if (why.empty() || _phone_label->text().startsWith(QLatin1String("Connected"))) return;
  _phone_label->setText(QStringLiteral("Refused %1").arg(QString::fromStdString(why)));
}

void MainWindow::_show_pairing() {
  // With the network source the dialog works on the source itself, and the identity is read back
  // once it closes.
  if (capture::NetworkCapture* net = network()) {
    PairDialog dialog(*net, this);
    dialog.exec();
    _identity = net->identity();
    return;
  }
  PairingTargetStandIn target(_identity, _port_box->value(),
                              [this](const pairing::Identity& identity) { _identity = identity; });
  PairDialog dialog(target, this);
  dialog.exec();
  _identity = target.identity();
}

void MainWindow::_show_diagnostics() {
  if (capture::NetworkCapture* net = network()) {
    // Gets the live port, listening state and statistics of the network source.
    DiagnosticsDialog dialog(net->port(), net->listening(), net->stats(), this);
    dialog.exec();
    return;
  }
  DiagnosticsDialog dialog(this);  // the report covers the network source only
  dialog.exec();
}

void MainWindow::_show_status(const QString& text) {
  // Has no timeout, so the text stays until another replaces it or clearMessage runs.
  statusBar()->showMessage(text);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Escape leaves full screen only while in it; otherwise the default handling runs.
  if (event->key() == Qt::Key_Escape && isFullScreen()) {
    showNormal();
    event->accept();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Stops recording before the source, while the last frames are still in hand.
  _tools->stop_recording();  // finishes the file
  // Stopping ends the receiver's threads and the decoder child and removes the shared
  // memory, all before the process goes.
  try {
    if (_capture) _capture->stop();
  } catch (...) {
  }
  // Deleting the floating top-level window here, then quitting, keeps it from holding the
  // application open after this window closes.
  if (_float_win) {
    _float_win->set_owner(nullptr);
    delete _float_win.data();
  }
  QCoreApplication::quit();
  event->accept();
}

}  // namespace orvella::ui
