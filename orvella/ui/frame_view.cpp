#include "orvella/ui/frame_view.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <algorithm>

#include "orvella/ui/device_frame.h"

namespace orvella::ui {
namespace {

constexpr int RIPPLE_INTERVAL_MS = 16;
constexpr double RIPPLE_STEP = 0.045;  // a ripple lives 23 ticks, about 0.37 s

// Wayland compositors do not let a client place its own window; the compositor has to run the
// move itself.
bool compositor_moves_windows() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

QColor with_alpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

}  // namespace

FrameView::FrameView(const DeviceProfile& profile, QWidget* parent)
    : QWidget(parent), _profile(profile) {
  setMouseTracking(true);
  setMinimumSize(320, 480);
  _ripple_timer.setInterval(RIPPLE_INTERVAL_MS);
  connect(&_ripple_timer, &QTimer::timeout, this, &FrameView::_advance_ripples);
}

void FrameView::set_frame(const QImage& img) {
  _frame = img;
  _update_orientation();
  update();
}

void FrameView::clear_frame() {
  _frame.reset();
  _orientation = 0;
  _rotation = 0;
  update();
}

void FrameView::set_orientation(int orientation) {
  _orientation = orientation;
  _update_orientation();
  update();
}

void FrameView::set_profile(const DeviceProfile& profile) {
  _profile = profile;
  update();
}

void FrameView::set_pointer_enabled(bool on) {
  _pointer_enabled = on;
  if (!on) {
    _ripples.clear();
    _ripple_timer.stop();
    _cursor_pos.reset();
  }
  update();
}

void FrameView::_update_orientation() {
  if (!_frame) return;
  const DisplayRotation shown = display_rotation(_frame->width(), _frame->height(), _orientation);
  _landscape = shown.landscape;
  _rotation = shown.rotation;
  _body_rotation = shown.rotation;
}

void FrameView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (transparent_bg) {
    // Source replaces what is there, alpha included; blending transparency would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  } else {
    painter.fillRect(rect(), bg_color);
  }
  // Without a picture the rotation only turns the body.
  paint_device(painter, QRectF(rect()), _profile, _frame ? *_frame : QImage(), _landscape,
               show_frame, _body_rotation);
  if (_pointer_enabled) _paint_pointer(painter);
}

void FrameView::_paint_pointer(QPainter& painter) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  for (const Ripple& ripple : _ripples) {
    const double t = ripple.progress;
    const double radius = _pointer_radius * (1 + 2 * t);
    painter.setPen(QPen(with_alpha(pointer_color, std::max(0.0, 0.75 * (1 - t))), 3.0));
    painter.drawEllipse(ripple.point, radius, radius);
  }
  if (_cursor_pos) {
    painter.setPen(QPen(with_alpha(pointer_color, 0.95), 2.5));
    painter.setBrush(with_alpha(pointer_color, 0.3));
    painter.drawEllipse(*_cursor_pos, _pointer_radius, _pointer_radius);
  }
  painter.restore();
}

void FrameView::_advance_ripples() {
  for (Ripple& ripple : _ripples) ripple.progress += RIPPLE_STEP;
  std::erase_if(_ripples, [](const Ripple& ripple) { return ripple.progress >= 1.0; });
  if (_ripples.empty()) _ripple_timer.stop();
  update();
}

Qt::MouseButton FrameView::_drag_button() const {
  // With the pointer on, the left button makes ripples, so the right one drags.
  return _pointer_enabled ? Qt::RightButton : Qt::LeftButton;
}

void FrameView::mousePressEvent(QMouseEvent* event) {
  if (_pointer_enabled && event->button() == Qt::LeftButton) {
    _cursor_pos = event->position();
    _ripples.push_back({event->position(), 0.0});
    if (!_ripple_timer.isActive()) _ripple_timer.start();
    update();
    event->accept();
    return;
  }
  if (draggable && event->button() == _drag_button()) {
    _pressed_at = window()->pos();
    // Where the compositor moves windows (Wayland), hand it the whole drag at the press.
    QWindow* handle = window()->windowHandle();
    if (compositor_moves_windows() && handle && handle->startSystemMove()) {
      event->accept();
      return;
    }
    _drag_from = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void FrameView::mouseMoveEvent(QMouseEvent* event) {
  if (_pointer_enabled) {
    _cursor_pos = event->position();
    update();
  }
  if (draggable && _drag_from && (event->buttons() & _drag_button())) {
    window()->move(event->globalPosition().toPoint() - *_drag_from);
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void FrameView::mouseReleaseEvent(QMouseEvent* event) {
  _drag_from.reset();
  QWidget::mouseReleaseEvent(event);
}

void FrameView::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt would make the second click a press, that is a drag that never moves; a click that
  // dragged the window before it stays one.
  if (draggable && event->button() == _drag_button() &&
      (!_pressed_at || window()->pos() == *_pressed_at)) {
    event->ignore();
    return;
  }
  QWidget::mouseDoubleClickEvent(event);
}

void FrameView::leaveEvent(QEvent* event) {
  _cursor_pos.reset();
  update();
  QWidget::leaveEvent(event);
}

}  // namespace orvella::ui
