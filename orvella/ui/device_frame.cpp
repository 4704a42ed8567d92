#include "orvella/ui/device_frame.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

namespace orvella::ui {
namespace {

// Free space round the device, as a fraction of the target on each axis.
constexpr double MARGIN = 0.04;
// Screen corners when only the screen is drawn.
constexpr double BARE_SCREEN_CORNER = 8.0;

QColor body_color(std::string_view hex) {
  return QColor::fromString(QAnyStringView(hex.data(), static_cast<qsizetype>(hex.size())));
}

// The rim's pen: the larger of 1 and 0.006 of the screen's width.
double rim_pen(const QRectF& screen_rect) {
  return std::max(1.0, 0.006 * screen_rect.width());
}

int normalised(int rotation) {
  return ((rotation % 360) + 360) % 360;
}

// A lying device has its top on the right only when the picture was turned by 90 degrees
// (code 2); turned by 270 (code 1) or arriving already landscape, its top is on the left.
bool top_on_right(int rotation) {
  return normalised(rotation) == 90;
}

}  // namespace

DisplayRotation display_rotation(int img_w, int img_h, int orientation) {
  const bool portrait_picture = img_h >= img_w;
  if (portrait_picture && orientation == 1) return {true, 270};
  if (portrait_picture && orientation == 2) return {true, 90};
  if (portrait_picture && orientation == 3) return {false, 180};
  const bool wide = img_w > img_h;
  return {wide, 0};
}

DeviceLayout device_layout(const QRectF& target, const DeviceProfile& profile, bool landscape,
                           bool show_frame) {
  const double b = profile.bezel * profile.screen_w;
  double body_w = profile.screen_w + 2 * b;
  double body_h = profile.screen_h + 2 * b;
  if (landscape) std::swap(body_w, body_h);

  const double avail_w = target.width() * (1 - MARGIN);
  const double avail_h = target.height() * (1 - MARGIN);
  DeviceLayout l;
  l.scale = std::min(avail_w / body_w, avail_h / body_h);

  const double drawn_w = body_w * l.scale;
  const double drawn_h = body_h * l.scale;
  l.body = QRectF(target.x() + (target.width() - drawn_w) / 2,
                  target.y() + (target.height() - drawn_h) / 2, drawn_w, drawn_h);
  l.bezel = b * l.scale;
  l.body_corner = profile.body_corner * profile.screen_w * l.scale;
  l.screen_corner = profile.corner * profile.screen_w * l.scale;
  l.screen = l.body.adjusted(l.bezel, l.bezel, -l.bezel, -l.bezel);
  l.clip_corner = show_frame ? l.screen_corner : std::min(l.screen_corner, BARE_SCREEN_CORNER);
  return l;
}

QRect screen_bounds(const DeviceLayout& layout) {
  // The rim straddles the screen's outline; a pixel more each way for its antialiased edge.
  const double pen = rim_pen(layout.screen);
  const double m = pen / 2 + 1;
  return layout.screen.adjusted(-m, -m, m, m).toAlignedRect();
}

QRegion picture_interior(const DeviceLayout& layout) {
  // Clear of the rim's inner half and the antialiased pixel beyond it, which also holds the
  // picture's soft edge where it meets the screen's side; the rounded corners stay out.
  const double m = rim_pen(layout.screen) / 2 + 1;
  const double r = std::max(layout.clip_corner, layout.screen_corner) + m;
  auto inner = [](const QRectF& f) {
    const QRect px(
        QPoint(static_cast<int>(std::ceil(f.left())), static_cast<int>(std::ceil(f.top()))),
        QPoint(static_cast<int>(std::floor(f.right())) - 1,
               static_cast<int>(std::floor(f.bottom())) - 1));
    return px.isValid() ? px : QRect();
  };
  QRegion region(inner(layout.screen.adjusted(m, r, -m, -r)));
  region += inner(layout.screen.adjusted(r, m, -r, -m));
  return region;
}

void paint_device(QPainter& painter, const QRectF& target, const DeviceProfile& profile,
                  const QImage& frame, bool landscape, bool show_frame, int rotation, int turned) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);

  const DeviceLayout l = device_layout(target, profile, landscape, show_frame);
  if (show_frame) {
    detail::_paint_buttons(painter, profile, l.body, l.bezel, l.scale, landscape, rotation);
    detail::_paint_body(painter, l.body, l.body_corner, profile.body_color);
  }

  painter.save();
  // Within any clip the caller set: a repaint of part of a view stays inside that part.
  painter.setClipPath(detail::_rounded(l.screen, l.clip_corner), Qt::IntersectClip);
  painter.fillRect(l.screen, QColor(0, 0, 0));
  if (!frame.isNull()) detail::_draw_cover(painter, frame, l.screen, rotation - turned);
  painter.restore();

  if (show_frame) {
    detail::_paint_screen_rim(painter, l.screen, l.screen_corner);
    detail::_paint_island(painter, profile, l.screen, landscape, rotation);
  }
  painter.restore();
}

void paint_picture_interior(QPainter& painter, const DeviceLayout& layout,
                            const DeviceProfile& profile, const QImage& frame, bool landscape,
                            bool show_frame, int rotation, int turned) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // No rounded clip and no black beneath: in the interior the picture covers every pixel
  // fully, and a rectangular clip keeps the raster engine on its fast scaled draw.
  if (!frame.isNull()) detail::_draw_cover(painter, frame, layout.screen, rotation - turned);
  if (show_frame) detail::_paint_island(painter, profile, layout.screen, landscape, rotation);
  painter.restore();
}

namespace detail {

QPainterPath _rounded(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius, Qt::AbsoluteSize);
  return path;
}

void _draw_cover(QPainter& painter, const QImage& img, const QRectF& rect, int rotation) {
  if (img.width() == 0 || img.height() == 0) return;
  const int rot = normalised(rotation);
  const bool sideways = rot == 90 || rot == 270;
  const double turned_w = sideways ? img.height() : img.width();
  const double turned_h = sideways ? img.width() : img.height();
  const double s = std::max(rect.width() / turned_w, rect.height() / turned_h);

  painter.save();
  painter.translate(rect.center());
  if (rot != 0) painter.rotate(rot);
  const double w = img.width() * s;
  const double h = img.height() * s;
  painter.drawImage(QRectF(-w / 2, -h / 2, w, h), img);
  painter.restore();
}

void _paint_body(QPainter& painter, const QRectF& body_rect, double corner,
                 std::string_view color_hex) {
  const QColor base = body_color(color_hex);

  QLinearGradient gradient(body_rect.topLeft(), body_rect.bottomRight());
  gradient.setColorAt(0.0, base.lighter(125));
  gradient.setColorAt(0.5, base);
  gradient.setColorAt(1.0, base.darker(115));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawPath(_rounded(body_rect, corner));

  // The light edge sits just inside the outline, so it reads as a polished rim, not a border.
  const double pen_w = std::max(1.0, 0.004 * body_rect.width());
  painter.setPen(QPen(base.lighter(160), pen_w));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(_rounded(body_rect.adjusted(pen_w, pen_w, -pen_w, -pen_w), corner));
}

void _paint_screen_rim(QPainter& painter, const QRectF& screen_rect, double corner) {
  painter.setPen(QPen(QColor(0, 0, 0, 180), rim_pen(screen_rect)));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(_rounded(screen_rect, corner));
}

void _paint_island(QPainter& painter, const DeviceProfile& profile, const QRectF& screen_rect,
                   bool landscape, int rotation) {
  const double sx = screen_rect.x();
  const double sy = screen_rect.y();
  const double sw = screen_rect.width();
  const double sh = screen_rect.height();

  if (profile.island) {
    const Island& island = *profile.island;
    QRectF pill;
    double radius = 0;  // half the pill's thickness
    if (!landscape) {
      const double w = island.width * sw;
      const double h = island.height * sh;
      pill = QRectF(sx + (sw - w) / 2, sy + island.top * sh, w, h);
      radius = h / 2;
    } else {
      // On its side the screen's short side is its height: the pill runs along it.
      const double length = island.width * sh;
      const double thickness = island.height * sw;
      const double gap = island.top * sw;
      const double x = top_on_right(rotation) ? screen_rect.right() - gap - thickness : sx + gap;
      pill = QRectF(x, sy + (sh - length) / 2, thickness, length);
      radius = thickness / 2;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0));
    painter.drawPath(_rounded(pill, radius));
    return;
  }

  if (profile.notch && !landscape) {
    const double w = profile.notch->width * sw;
    const double h = profile.notch->height * sh;
    const double r = h / 2;
    const double x0 = sx + (sw - w) / 2;
    const double x1 = x0 + w;
    const double y0 = sy;
    const double y1 = sy + h;
    // Square where it meets the screen's top edge, rounded at the bottom.
    QPainterPath path;
    path.moveTo(x0, y0);
    path.lineTo(x1, y0);
    path.lineTo(x1, y1 - r);
    path.quadTo(x1, y1, x1 - r, y1);
    path.lineTo(x0 + r, y1);
    path.quadTo(x0, y1, x0, y1 - r);
    path.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0));
    painter.drawPath(path);
  }
}

void _paint_buttons(QPainter& painter, const DeviceProfile& profile, const QRectF& body_rect,
                    double bezel, double scale, bool landscape, int rotation) {
  const double thickness = std::max(2.0, bezel / 2);
  const double radius = 0.4 * thickness;
  painter.setPen(Qt::NoPen);
  painter.setBrush(body_color(profile.body_color).darker(130));

  // 0.6 of the thickness shows outside the body; the body covers the rest.
  const double outer_offset = 0.6 * thickness;
  const double inner_offset = 0.4 * thickness;
  const bool right_end_is_top = top_on_right(rotation);

  for (const Button& button : profile.buttons) {
    const double length = button.length * profile.screen_h * scale;
    const bool left = button.side == "left";
    QRectF rect;
    if (!landscape) {
      const double mid = body_rect.top() + button.center * body_rect.height();
      const double x = left ? body_rect.left() - outer_offset : body_rect.right() - inner_offset;
      rect = QRectF(x, mid - length / 2, thickness, length);
    } else {
      // Turned with the top to the left, the phone's left side faces down; turned with the top
      // to the right, it faces up. Positions count from the end the top turned to.
      const double along = button.center * body_rect.width();
      const double mid = right_end_is_top ? body_rect.right() - along : body_rect.left() + along;
      const bool on_top = right_end_is_top ? left : !left;
      const double y = on_top ? body_rect.top() - outer_offset : body_rect.bottom() - inner_offset;
      rect = QRectF(mid - length / 2, y, length, thickness);
    }
    painter.drawPath(_rounded(rect, radius));
  }
}

}  // namespace detail
}  // namespace orvella::ui
