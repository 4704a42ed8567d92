#pragma once

// A paint device that records what a QPainter draws instead of drawing it, so that geometry,
// pens, brushes, gradients and clips can be compared with exact figures rather than guessed
// from pixels.

#include <QBrush>
#include <QImage>
#include <QPaintDevice>
#include <QPainterPath>
#include <QPen>
#include <QRectF>
#include <QTransform>
#include <memory>
#include <vector>

namespace orvella::ui::test {

struct PaintOp {
  enum Kind { Path, Rects, Image, Ellipse, Other };
  Kind kind = Other;
  QPainterPath path;  // Path: as given, in the painter's logical coordinates
  QRectF rect;        // Rects (the first rectangle), Image (target), Ellipse
  QImage image;       // Image: the image handed to the engine (shares its pixels)
  QPen pen;
  QBrush brush;
  QTransform transform;  // logical to device coordinates
  bool clipped = false;
  QPainterPath clip;  // in device coordinates

  // The op's geometry in device coordinates (path or rectangle through the transform).
  QRectF device_bounds() const;
};

// The corner radius of a path made by QPainterPath::addRoundedRect with equal radii, in the
// path's own coordinates: such an outline starts on the left edge, one radius below the top.
double rounded_radius(const QPainterPath& path);

class PaintRecorder : public QPaintDevice {
 public:
  explicit PaintRecorder(int width, int height);
  ~PaintRecorder() override;

  QPaintEngine* paintEngine() const override;
  std::vector<PaintOp> ops;

 protected:
  int metric(PaintDeviceMetric metric) const override;

 private:
  int _width;
  int _height;
  std::unique_ptr<QPaintEngine> _engine;
};

}  // namespace orvella::ui::test
