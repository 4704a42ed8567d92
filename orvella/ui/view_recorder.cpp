#include "orvella/ui/view_recorder.h"

#include <QBackingStore>
#include <QEvent>
#include <QPainter>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "orvella/base/clock.h"
#include "orvella/record/frame_encoder.h"
#include "orvella/ui/frame_view.h"

namespace orvella::ui {
namespace {

constexpr int MAX_W = 1920;
constexpr int MAX_H = 1080;
// Longest the file goes without a picture while nothing paints.
constexpr int IDLE_MS = 100;

int even(double v) {
  return std::max(2, static_cast<int>(std::lround(v)) & ~1);
}

// The view's pixels as the last paint left them in its window's backing store, or a null
// image where the backing store is not an image (or the view lies outside it). Shares nothing
// with the backing store: a copy.
QImage painted_pixels(const FrameView& view) {
  QBackingStore* store = view.backingStore();
  if (store == nullptr) return {};
  auto* surface = dynamic_cast<QImage*>(store->paintDevice());
  if (surface == nullptr || surface->isNull()) return {};
  const qreal dpr = surface->devicePixelRatio();
  const QPoint at = view.mapTo(view.window(), QPoint(0, 0));
  const QRect r(QPoint(qRound(at.x() * dpr), qRound(at.y() * dpr)),
                QSize(qRound(view.width() * dpr), qRound(view.height() * dpr)));
  if (!surface->rect().contains(r)) return {};
  QImage copy = surface->copy(r);
  if (copy.format() != QImage::Format_ARGB32_Premultiplied &&
      copy.format() != QImage::Format_ARGB32 && copy.format() != QImage::Format_RGB32) {
    copy.convertTo(QImage::Format_ARGB32_Premultiplied);
  }
  return copy;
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
                           QObject* parent, bool sound)
    : QObject(parent), _shown(std::move(shown)) {
  FrameView* view = _shown();
  _size = recording_size(view != nullptr ? view->size() : QSize(MAX_W, MAX_H));
  record::FrameEncoderOptions o;
  o.path = path;
  o.width = _size.width();
  o.height = _size.height();
  o.fps = fps;
  o.on_event = std::move(on_event);
  o.sound = sound;
  _encoder = std::make_unique<record::FrameEncoder>(std::move(o));
  _tap = _encoder->pcm_tap();
  _idle.setInterval(IDLE_MS);
  connect(&_idle, &QTimer::timeout, this, &ViewRecorder::_idle_tick);
  _idle.start();
  _watch();
  // The file starts now, with what the view shows now.
  _take(true);
}

ViewRecorder::~ViewRecorder() {
  stop();
}

void ViewRecorder::_watch() {
  FrameView* view = _shown();
  if (view == _watched.data()) return;
  if (_watched) _watched->removeEventFilter(this);
  _watched = view;
  if (_watched) _watched->installEventFilter(this);
}

void ViewRecorder::_idle_tick() {
  _watch();
  if (_watched) _watched->update();  // its paint captures
}

bool ViewRecorder::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _watched.data() || event->type() != QEvent::Paint || _in_paint) return false;
  // The view paints now; its pixels are taken once the paint is done, which leaves them in
  // the backing store until the view's next paint.
  if (!_capture_queued) {
    _capture_queued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          _capture_queued = false;
          capture();
        },
        Qt::QueuedConnection);
  }
  return false;
}

void ViewRecorder::capture() {
  _take(false);
}

void ViewRecorder::_take(bool always) {
  if (!_encoder) return;
  _idle.start();  // restarts the idle wait
  _watch();
  if (!always && !_encoder->ready()) {
    ++_skipped;
    return;
  }
  if (std::optional<record::BgraPicture> pic = _picture()) {
    _encoder->offer(std::move(*pic));
    ++_captured;
  }
}

std::optional<record::BgraPicture> ViewRecorder::_picture() {
  FrameView* view = _watched.data();
  if (view == nullptr || view->width() <= 0 || view->height() <= 0) return std::nullopt;
  auto img = std::make_shared<QImage>(painted_pixels(*view));
  if (img->isNull()) {
    // Painted again into an image of the recording's size.
    *img = QImage(_size, QImage::Format_ARGB32_Premultiplied);
    img->fill(Qt::black);
    QPainter painter(img.get());
    painter.scale(static_cast<double>(_size.width()) / view->width(),
                  static_cast<double>(_size.height()) / view->height());
    _in_paint = true;
    view->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    _in_paint = false;
    ++_rendered;
  }
  // These 32-bit formats keep each pixel as one word 0xAARRGGBB, which on a little-endian
  // machine is the bytes blue, green, red, alpha.
  return record::BgraPicture{img->constBits(), img->width(),
                             img->height(),    static_cast<int>(img->bytesPerLine()),
                             mono_now(),       img};
}

void ViewRecorder::stop() {
  _idle.stop();
  if (!_encoder) return;
  // The file ends now, with what the view shows now, whether or not the encoder was busy.
  std::optional<record::BgraPicture> last = _picture();
  if (_watched) _watched->removeEventFilter(this);
  _watched = nullptr;
  if (last) {
    _encoder->stop_with(std::move(*last));
  } else {
    _encoder->stop();
  }
  _skipped += _encoder->dropped();
  _encoder.reset();
}

}  // namespace orvella::ui
