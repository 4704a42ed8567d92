/*
 * Wraps a FrameView in a frameless, translucent top-level window whose view drags the window and
 * paints a transparent background. Escape, F11, a double-click and a close request all ask the
 * owner to leave see-through mode through _toggle_transparent(false).
 */
#include "orvella/ui/floating_device.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "orvella/ui/frame_view.h"
#include "orvella/ui/main_window.h"

namespace orvella::ui {
namespace {

#ifdef __APPLE__
// macOS draws a shadow round frameless windows, which would outline the see-through device.
constexpr Qt::WindowFlags PLATFORM_FLAGS = Qt::NoDropShadowWindowHint;
#else
constexpr Qt::WindowFlags PLATFORM_FLAGS = {};
#endif

}  // namespace

FloatingDevice::FloatingDevice(const DeviceProfile& profile, MainWindow* owner)
    : QWidget(nullptr), _view(new FrameView(profile, this)), _owner(owner) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | PLATFORM_FLAGS);
  // Whatever the view leaves transparent shows the desktop.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setWindowTitle(QStringLiteral("Orvella"));

  _view->transparent_bg = true;
  _view->draggable = true;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_view);
}

void FloatingDevice::_leave() {
  // _owner is a QPointer, so it reads null once the main window is gone or set_owner(nullptr) cut
  // the link; leaving then does nothing.
  if (_owner) _owner->_toggle_transparent(false);
}

void FloatingDevice::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_F11) {
    _leave();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Also reached when FrameView ignores a double-click of its drag button, which passes the event on
// to this parent.
void FloatingDevice::mouseDoubleClickEvent(QMouseEvent* event) {
  _leave();
  event->accept();
}

void FloatingDevice::closeEvent(QCloseEvent* event) {
  // Without an owner the close goes through, and the window really closes.
  if (!_owner) {
    event->accept();
    return;
  }
  _leave();
  // Ignored, so the request does not close the window; leaving is left to the owner.
  event->ignore();
}

}  // namespace orvella::ui
