#include "orvella/ui/view_recorder.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <utility>

#include "orvella/base/clock.h"
#include "orvella/record/frame_encoder.h"
#include "orvella/ui/frame_view.h"

namespace orvella::ui {
namespace {

constexpr int MAX_W = 1920;
constexpr int MAX_H = 1080;
// Longest the file goes without a picture while the phone sends none.
constexpr int IDLE_MS = 100;

int even(double v) {
  return std::max(2, static_cast<int>(std::lround(v)) & ~1);
}

}  // namespace

QSize recording_size(QSize view) {
  const double w = std::max(1, view.width());
  const double h = std::max(1, view.height());
  const double scale = std::min({1.0, MAX_W / w, MAX_H / h});
  return {even(w * scale), even(h * scale)};
}

ViewRecorder::ViewRecorder(std::function<FrameView*()> shown, const std::filesystem::path& path,
                           int fps, std::function<void(const record::RecorderEvent&)> on_event,
                           QObject* parent)
    : QObject(parent), _shown(std::move(shown)) {
  FrameView* view = _shown();
  _size = recording_size(view != nullptr ? view->size() : QSize(MAX_W, MAX_H));
  record::FrameEncoderOptions o;
  o.path = path;
  o.width = _size.width();
  o.height = _size.height();
  o.fps = fps;
  o.on_event = std::move(on_event);
  _encoder = std::make_unique<record::FrameEncoder>(std::move(o));
  _idle.setInterval(IDLE_MS);
  connect(&_idle, &QTimer::timeout, this, &ViewRecorder::capture);
  _idle.start();
  capture();
}

ViewRecorder::~ViewRecorder() {
  stop();
}

void ViewRecorder::capture() {
  if (!_encoder) return;
  _idle.start();  // restarts the idle wait
  if (!_encoder->ready()) {
    ++_skipped;
    return;
  }
  FrameView* view = _shown();
  if (view == nullptr || view->width() <= 0 || view->height() <= 0) return;
  auto img = std::make_shared<QImage>(_size, QImage::Format_ARGB32_Premultiplied);
  img->fill(Qt::black);
  {
    QPainter painter(img.get());
    painter.scale(static_cast<double>(_size.width()) / view->width(),
                  static_cast<double>(_size.height()) / view->height());
    view->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  // Format_ARGB32_Premultiplied keeps each pixel as one 32-bit word, which on a little-endian
  // machine is the bytes blue, green, red, alpha.
  record::BgraPicture pic{img->constBits(), static_cast<int>(img->bytesPerLine()), mono_now(), img};
  _encoder->offer(std::move(pic));
  ++_captured;
}

void ViewRecorder::stop() {
  _idle.stop();
  if (!_encoder) return;
  _encoder->stop();
  _skipped += _encoder->dropped();
  _encoder.reset();
}

}  // namespace orvella::ui
