#include "orvella/ui/snapshot.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QTransform>
#include <cmath>
#include <utility>

#include "orvella/ui/device_frame.h"
#include "orvella/ui/frame_view.h"

namespace orvella::ui {
namespace {

// The painter leaves this share of the target around the body.
constexpr double MARGIN = 0.04;

// The smallest whole number at least `v` whose difference to `inner` is even, so that a
// picture of `inner` pixels centred in it starts on a whole pixel.
int enclosing(double v, int inner) {
  int n = static_cast<int>(std::ceil(v - 1e-9));
  if ((n - inner) % 2 != 0) ++n;
  return n;
}

}  // namespace

QImage render_snapshot(const FrameView& view) {
  const DeviceProfile& p = view.profile();
  const QImage picture = view.frame() ? *view.frame() : QImage();
  const bool landscape = view.landscape();
  const int rotation = view.body_rotation();
  // What the painter still turns the picture by: the decoder may have turned its pixels
  // already, and then they land on the snapshot one for one without any further turn.
  const int draw_turn =
      ((rotation - (picture.isNull() ? 0 : view.picture_turn())) % 360 + 360) % 360;
  const bool turned = draw_turn % 180 != 0;

  // The picture as it appears on the screen (turned), or the screen's own resolution.
  int tw = p.screen_w, th = p.screen_h;
  if (landscape) std::swap(tw, th);
  if (!picture.isNull() && picture.width() > 0 && picture.height() > 0) {
    tw = turned ? picture.height() : picture.width();
    th = turned ? picture.width() : picture.height();
  }

  // Scale at which the screen is covered by the picture at exactly one pixel per pixel: the
  // screen fits inside the picture, touching it on one pair of sides.
  double sw = p.screen_w, sh = p.screen_h;
  const double b = p.bezel * p.screen_w;
  double bw = sw + 2 * b, bh = sh + 2 * b;
  if (landscape) {
    std::swap(sw, sh);
    std::swap(bw, bh);
  }
  const double scale = std::min(tw / sw, th / sh);
  const double target_w = bw * scale / (1 - MARGIN);
  const double target_h = bh * scale / (1 - MARGIN);
  const int width = enclosing(target_w, tw);
  const int height = enclosing(target_h, th);

  // The painter turns a picture through its transform with filtering, which for a quarter or
  // half turn samples between pixels. So the scene is drawn turned back by the picture's
  // rotation, where the picture needs no turn and lands pixel on pixel, and the finished
  // image is turned forward, which for multiples of 90 degrees moves whole pixels.
  const QSize drawn = turned ? QSize(height, width) : QSize(width, height);
  QImage img(drawn, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter painter(&img);
    painter.translate(drawn.width() / 2.0, drawn.height() / 2.0);
    painter.rotate(-draw_turn);
    painter.translate(-width / 2.0, -height / 2.0);
    const QRectF target((width - target_w) / 2, (height - target_h) / 2, target_w, target_h);
    paint_device(painter, target, p, picture, landscape, view.show_frame, rotation,
                 picture.isNull() ? 0 : view.picture_turn());
  }
  if (draw_turn == 0) return img;
  return img.transformed(QTransform().rotate(draw_turn));
}

QString snapshot_path(const QString& folder, const QDateTime& when) {
  const QString stem =
      QDir(folder).filePath(QStringLiteral("Orvella %1").arg(when.toString("yyyy-MM-dd HH.mm.ss")));
  QString path = stem + ".png";
  for (int n = 2; QFileInfo::exists(path); ++n)
    path = QStringLiteral("%1 (%2).png").arg(stem).arg(n);
  return path;
}

QString take_snapshot(const FrameView& view, const QString& folder) {
  const QImage img = render_snapshot(view);
  QGuiApplication::clipboard()->setImage(img);
  if (!QDir().mkpath(folder)) {
    return QStringLiteral("Snapshot copied to the clipboard; cannot create %1.")
        .arg(QDir::toNativeSeparators(folder));
  }
  const QString path = snapshot_path(folder, QDateTime::currentDateTime());
  QImageWriter writer(path, "png");
  if (!writer.write(img)) {
    return QStringLiteral("Snapshot copied to the clipboard; cannot write %1: %2")
        .arg(QDir::toNativeSeparators(path), writer.errorString());
  }
  return QStringLiteral("Snapshot saved to %1 and copied to the clipboard.")
      .arg(QDir::toNativeSeparators(path));
}

}  // namespace orvella::ui
