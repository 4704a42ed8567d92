/*
 * Implements a paint device whose engine records each drawing call as a PaintOp, appended to the
 * device's `ops`, instead of rasterising it. At every call the engine copies the active painter's
 * pen, brush, combined transform and clip, so each recorded op holds the state it was drawn with.
 * `metric` describes a fixed-size 96 dpi device, so layout code painting on it sees a plain screen
 * of the requested size.
 */
#include "tests/orvella/ui/paint_recorder.h"

#include <QPaintEngine>
#include <QPainter>

namespace orvella::ui::test {
namespace {

class RecordingEngine : public QPaintEngine {
 public:
  // Claiming every feature keeps QPainter from emulating any of them, so transforms, gradients and
  // paths reach the engine as given.
  explicit RecordingEngine(PaintRecorder& device) : QPaintEngine(AllFeatures), _device(device) {}

  // Nothing to set up or tear down; state changes are ignored because snapshot reads the state
  // from the painter at each draw.
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return User; }

  void drawPath(const QPainterPath& path) override {
    PaintOp op = snapshot(PaintOp::Path);
    op.path = path;
    _device.ops.push_back(op);
  }
  // One op per rectangle, so a batch of n rectangles records n ops.
  void drawRects(const QRectF* rects, int count) override {
    for (int i = 0; i < count; ++i) {
      PaintOp op = snapshot(PaintOp::Rects);
      op.rect = rects[i];
      _device.ops.push_back(op);
    }
  }
  // Integer rectangles go through the floating-point overload, so both kinds record identical ops.
  void drawRects(const QRect* rects, int count) override {
    for (int i = 0; i < count; ++i) {
      const QRectF r(rects[i]);
      drawRects(&r, 1);
    }
  }
  void drawEllipse(const QRectF& rect) override {
    PaintOp op = snapshot(PaintOp::Ellipse);
    op.rect = rect;
    _device.ops.push_back(op);
  }
  // The source rectangle and conversion flags are dropped; only the target and the image are kept.
  void drawImage(const QRectF& target, const QImage& image, const QRectF&,
                 Qt::ImageConversionFlags) override {
    PaintOp op = snapshot(PaintOp::Image);
    op.rect = target;
    op.image = image;
    _device.ops.push_back(op);
  }
  // Only the target is kept; the pixmap itself is not recorded.
  void drawPixmap(const QRectF& target, const QPixmap&, const QRectF&) override {
    PaintOp op = snapshot(PaintOp::Other);
    op.rect = target;
    _device.ops.push_back(op);
  }
  // Polygons record only pen, brush, transform and clip, with no points.
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {
    _device.ops.push_back(snapshot(PaintOp::Other));
  }

 private:
  // painter() is the QPainter driving the engine and is valid only during a draw call, which is
  // where snapshot is used.
  PaintOp snapshot(PaintOp::Kind kind) const {
    const QPainter* p = painter();
    PaintOp op;
    op.kind = kind;
    op.pen = p->pen();
    op.brush = p->brush();
    op.transform = p->combinedTransform();
    op.clipped = p->hasClipping();
    // The clip path is in logical coordinates; mapping it through the same transform stores it in
    // device coordinates.
    if (op.clipped) op.clip = p->combinedTransform().map(p->clipPath());
    return op;
  }

  PaintRecorder& _device;
};

}  // namespace

QRectF PaintOp::device_bounds() const {
  // For example, a rectangle (0,0,10,10) under a ×2 scale gives (0,0,20,20) in device coordinates.
  if (kind == Path) return transform.map(path).boundingRect();
  return transform.mapRect(rect);
}

double rounded_radius(const QPainterPath& path) {
  if (path.elementCount() == 0) return 0;
  // For example, addRoundedRect(QRectF(0,10,100,50), 8, 8) starts at y = 18, so 18 − 10 = 8. An
  // empty path gives 0.
  return path.elementAt(0).y - path.boundingRect().top();
}

PaintRecorder::PaintRecorder(int width, int height)
    : _width(width), _height(height), _engine(std::make_unique<RecordingEngine>(*this)) {}

PaintRecorder::~PaintRecorder() = default;

QPaintEngine* PaintRecorder::paintEngine() const {
  return _engine.get();
}

int PaintRecorder::metric(PaintDeviceMetric metric) const {
  switch (metric) {
    case PdmWidth:
      return _width;
    case PdmHeight:
      return _height;
    case PdmWidthMM:
      // Millimetres at 96 dpi: pixels / 96 × 25.4, written as × 254 / 960; 960 pixels give 254 mm.
      return _width * 254 / 960;
    case PdmHeightMM:
      return _height * 254 / 960;
    case PdmNumColors:
      return INT_MAX;
    case PdmDepth:
      return 32;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY:
      return 96;
    case PdmDevicePixelRatio:
      return 1;
    case PdmDevicePixelRatioScaled:
      // A ratio of 1 times the fixed scale QPaintDevice uses for this metric.
      return static_cast<int>(devicePixelRatioFScale());
  }
  // Metrics not listed report 0.
  return 0;
}

}  // namespace orvella::ui::test
