#include "orvella/ui/frame_view.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>
#include <algorithm>

#include "orvella/capture/frame_slot.h"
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
  // Every paint covers each pixel it is asked for (background or transparency, device,
  // picture), so the toolkit need not paint the parent beneath it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  _ripple_timer.setInterval(RIPPLE_INTERVAL_MS);
  connect(&_ripple_timer, &QTimer::timeout, this, &FrameView::_advance_ripples);
}

void FrameView::set_frame(const QImage& img) {
  const bool had_picture = _frame && !_frame->isNull();
  const bool was_landscape = _landscape;
  const int was_body = _body_rotation;
  _frame = img;
  const std::optional<capture::PictureTurn> turn = capture::picture_turn_of(img);
  _frame_has_code = turn.has_value();
  _picture_turn = turn ? turn->turn : 0;
  if (turn) _orientation = turn->orientation;
  _update_orientation();
  // Same layout: only the screen's pixels change. The toolkit keeps the rest of the window.
  if (had_picture && !img.isNull() && _landscape == was_landscape && _body_rotation == was_body) {
    update(screen_bounds(device_layout(QRectF(rect()), _profile, _landscape, show_frame)));
  } else {
    update();
  }
}

void FrameView::clear_frame() {
  _frame.reset();
  _frame_has_code = false;
  _picture_turn = 0;
  _orientation = 0;
  _rotation = 0;
  update();
}

void FrameView::set_orientation(int orientation) {
  _orientation = orientation;
  if (_frame_has_code) return;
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
  // The rule works on the picture as decoded, before any turn of its pixels.
  const bool quarter = _picture_turn % 180 != 0;
  const int w = quarter ? _frame->height() : _frame->width();
  const int h = quarter ? _frame->width() : _frame->height();
  const DisplayRotation shown = display_rotation(w, h, _orientation);
  _landscape = shown.landscape;
  _rotation = shown.rotation;
  _body_rotation = shown.rotation;
}

void FrameView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const DeviceLayout layout = device_layout(QRectF(rect()), _profile, _landscape, show_frame);
  if (_frame && !_frame->isNull() &&
      screen_bounds(layout).contains(event->region().boundingRect())) {
    _paint_screen_only(painter, layout, event->region());
    return;
  }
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
               show_frame, _body_rotation, _picture_turn);
  if (_pointer_enabled) _paint_pointer(painter);
}

void FrameView::_paint_screen_only(QPainter& painter, const DeviceLayout& layout,
                                   const QRegion& region) {
  const QRectF target(rect());
  const QRegion interior = picture_interior(layout) & region;
  // Round the interior, where the body, rim and background lie, everything as usual, one
  // rectangle at a time, each clip a plain rectangle like the widget's own in a whole paint.
  for (const QRect& part : region - interior) {
    painter.save();
    painter.setClipRect(part);
    if (transparent_bg) {
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.fillRect(part, Qt::transparent);
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
      painter.fillRect(part, bg_color);
    }
    paint_device(painter, target, _profile, *_frame, _landscape, show_frame, _body_rotation,
                 _picture_turn);
    painter.restore();
  }
  // Inside it, nothing but the picture and the island: one rectangle at a time, so that each
  // draw has the rectangular clip of the raster engine's fast path.
  for (const QRect& part : interior) {
    painter.save();
    painter.setClipRect(part);
    paint_picture_interior(painter, layout, _profile, *_frame, _landscape, show_frame,
                           _body_rotation, _picture_turn);
    painter.restore();
  }
  if (_pointer_enabled) {
    painter.setClipRegion(region);
    _paint_pointer(painter);
  }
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
