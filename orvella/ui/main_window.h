#pragma once

// MainWindow, the program's one ordinary window: the frame view filling it, a fixed toolbar
// with every control, and a status bar. It makes the current video source (network or USB),
// wires it to the views, starts listening for the phone at once, and offers the presentation
// controls: device model, frame on or off, background, presenter pointer, see-through floating
// mode, full screen on a chosen monitor and always on top; and the pairing dialog. Everything
// here runs on the GUI thread.
//
// What blocks the GUI thread, and for how long:
// - creating the window: loading or creating the identity (reading the data folder; on a first
//   start making a key and writing it to disk), then binding the network source's port;
// - switching sources, and closing the window: the old source's stop(), at most about 3 s for
//   the receiver plus 2.5 s for a stuck decoder child (milliseconds in the usual case);
// - choosing USB and the ↻ button: the device query, at most 8 s;
// - "Pair iPhone", "Diagnostics", the colour dialogs: modal, until the user closes them (the
//   diagnostics run on a worker thread meanwhile).

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvella/audio/player.h"
#include "orvella/capture/device_source.h"
#include "orvella/capture/network.h"
#include "orvella/pairing/identity.h"
#include "orvella/pairing/target.h"

class QAction;
class QComboBox;
class QLabel;
class QPushButton;
class QScreen;
class QSpinBox;

namespace orvella::ui {

class CaptureTools;
class FloatingDevice;
class SoundControls;
class FrameView;

// How the window makes its sources: the program's own makers, or fakes in tests.
struct SourceFactory {
  // The network source for the port field's value, the window's identity and the loopback
  // setting. The default makes the real one.
  std::function<std::unique_ptr<capture::NetworkCapture>(int port, const pairing::Identity&,
                                                         bool allow_loopback)>
      network = [](int port, const pairing::Identity& identity, bool allow_loopback) {
        return std::make_unique<capture::NetworkCapture>(port, identity, allow_loopback);
      };
  // The platform's USB source. Must be set.
  std::function<std::unique_ptr<capture::DeviceSource>()> usb;
};

// The value of the Frame list's last entry, which picks the profile from the phone's picture.
inline constexpr const char* MATCH_PHONE = "match";

// What the pairing dialog works on while the USB source is current: the window's identity and
// the port field's value. A new identity goes to the window as well.
class PairingTargetStandIn : public pairing::PairingTarget {
 public:
  PairingTargetStandIn(pairing::Identity identity, int port,
                       std::function<void(const pairing::Identity&)> on_new_identity)
      : _identity(std::move(identity)), _port(port), _on_new_identity(std::move(on_new_identity)) {}
  const pairing::Identity& identity() const override { return _identity; }
  int port() const override { return _port; }
  void set_identity(pairing::Identity identity) override;

 private:
  pairing::Identity _identity;
  int _port;
  std::function<void(const pairing::Identity&)> _on_new_identity;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `port`: none for the default port (DEFAULT_PORT); kept within 1024..65535. Throws what
  // loading or creating the identity throws (a data folder that cannot be written).
  // `sound`: how the phone's sound is played (tests shorten its waits).
  explicit MainWindow(SourceFactory sources, bool allow_loopback = false,
                      std::optional<int> port = std::nullopt, QWidget* parent = nullptr,
                      audio::PlayerOptions sound = {});
  ~MainWindow() override;

  // Enters (true) or leaves (false) see-through mode; the floating window calls it with false.
  void _toggle_transparent(bool checked);
  // The views that show the device: the main view, and the floating one once it exists.
  std::vector<FrameView*> _views() const;

  // What the window holds, for tests and the benchmark. Never null, except float_win().
  FrameView* view() const { return _view; }
  capture::Source* capture() const { return _capture.get(); }
  // The current source as a network source, or null.
  capture::NetworkCapture* network() const;
  const QString& source() const { return _source; }
  FloatingDevice* float_win() const;
  const pairing::Identity& identity() const { return _identity; }
  const std::string& profile_key() const { return _profile_key; }
  CaptureTools* tools() const { return _tools; }
  SoundControls* sound() const { return _sound; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void _source_changed(int index);
  void _refresh_devices();
  void _toggle();
  void _port_changed(int port);
  void _profile_changed(int index);
  void _toggle_frame(bool on);
  void _choose_background();
  void _toggle_pointer(bool on);
  void _choose_pointer_color();
  void _fill_screens();
  void _screen_removed(QScreen* screen);
  void _toggle_fullscreen();
  void _toggle_on_top(bool on);
  void _running_changed(bool running);
  void _phone_changed(const QString& name);
  void _show_last_rejected();
  void _show_pairing();
  void _show_diagnostics();
  void _show_status(const QString& text);
  void _frame_arrived(const QImage& img);

 private:
  void _build_toolbar(int port);
  void _make_capture();
  void _connect_view(FrameView* view);
  capture::DeviceSource* _device() const;
  // Fills the monitor list, leaving out `leaving` (a monitor on its way out).
  void _fill_screens_without(const QScreen* leaving);
  // Picks the profile whose screen is the picture's size, for "Match the phone".
  void _match_phone(QSize picture);
  void _apply_profile(const std::string& key);

  SourceFactory _sources;
  bool _allow_loopback;
  pairing::Identity _identity;
  std::string _profile_key;
  FrameView* _view = nullptr;
  QString _source = QStringLiteral("network");
  std::unique_ptr<capture::Source> _capture;
  // Created on first use and kept; deleted with this window. QPointer, since the floating
  // window is a top level of its own that Qt could also delete at application exit.
  QPointer<FloatingDevice> _float_win;

  QComboBox* _source_box = nullptr;
  QComboBox* _device_box = nullptr;
  QSpinBox* _port_box = nullptr;
  QComboBox* _frame_box = nullptr;
  QComboBox* _screen_box = nullptr;
  QPushButton* _start_btn = nullptr;
  QAction* _act_frame = nullptr;
  QAction* _act_pointer = nullptr;
  QAction* _act_transparent = nullptr;
  QAction* _act_fullscreen = nullptr;
  QAction* _act_on_top = nullptr;
  QPushButton* _diagnostics_btn = nullptr;
  QLabel* _phone_label = nullptr;
  QTimer _reject_timer;
  CaptureTools* _tools = nullptr;   // snapshot and recording; a child of this window
  SoundControls* _sound = nullptr;  // the sound row and the player; a child of this window

  // "Match the phone" is chosen: each picture of a new size picks the profile again.
  bool _matching = false;
  QSize _matched_size;  // the picture size the profile was last matched to
};

}  // namespace orvella::ui
