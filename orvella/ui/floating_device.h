#pragma once

// FloatingDevice, the see-through window of "Transparent bg": a frameless, translucent top
// level that shows only the device, so the desktop or the slides show round it. It is a window
// of its own rather than the main window with other flags, because turning those flags on and
// off on a live window leaves its title-bar buttons dead on Windows. The main window makes it
// on first use, then only shows and hides it. GUI thread only; nothing here blocks.

#include <QPointer>
#include <QWidget>

#include "orvella/ui/profiles.h"

namespace orvella::ui {

class FrameView;
class MainWindow;

class FloatingDevice : public QWidget {
  Q_OBJECT

 public:
  // A top level without parent; `owner` is asked to leave see-through mode.
  FloatingDevice(const DeviceProfile& profile, MainWindow* owner);

  FrameView* view() const { return _view; }
  MainWindow* owner() const { return _owner; }
  // The main window cuts the link (null) before it deletes this window.
  void set_owner(MainWindow* owner) { _owner = owner; }

 protected:
  // Escape or F11 leave see-through mode.
  void keyPressEvent(QKeyEvent* event) override;
  // A double-click the view did not take leaves see-through mode.
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // Refused while there is an owner: the window is only hidden, to be shown again.
  void closeEvent(QCloseEvent* event) override;

 private:
  void _leave();

  FrameView* _view;
  QPointer<MainWindow> _owner;
};

}  // namespace orvella::ui
