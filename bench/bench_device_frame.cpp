// One paint of the frame view on Qt's raster engine: a 1170 x 2532 picture in the notch
// iPhone's frame, pointer on with five ripples, into a 1000 x 1000 view, a 1920 x 1080 and a
// 3840 x 2160 full screen, upright and lying (code 1). The goal is under 4 ms for the
// 1000 x 1000 view, so that painting never limits a 60 fps stream. The parts below it show
// where the time goes: the device alone (no background, no pointer) and the picture alone
// (clipped cover draw).
//
// `turned` 0: the picture arrives as decoded and the painter turns it (a picture from
// elsewhere); 1: the decoder has already turned its pixels, as it does for its own pictures.
// BM_NewPicture is the repaint a new picture causes while the layout stays: the screen alone.
//
//   build/bin/bench_device_frame --benchmark_repetitions=5 --benchmark_report_aggregates_only

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <algorithm>
#include <utility>
#include <vector>

#include "orvella/capture/frame_slot.h"
#include "orvella/ui/device_frame.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/profiles.h"

namespace {

using orvella::ui::DeviceProfile;
using orvella::ui::FrameView;

constexpr int PICTURE_W = 1170;
constexpr int PICTURE_H = 2532;

const DeviceProfile& notch_profile() {
  return *orvella::ui::find_profile("iphone_notch");
}

// A picture with detail everywhere, so that no span is uniform.
QImage phone_picture() {
  QImage img(PICTURE_W, PICTURE_H, QImage::Format_RGB32);
  for (int y = 0; y < PICTURE_H; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < PICTURE_W; ++x) row[x] = qRgb(x * 7 + y, (x ^ y) & 0xff, y * 3 - x);
  }
  return img;
}

// The picture as the decoder delivers it for `code`: its pixels turned the way it is shown,
// carrying its turn; with `turned` 0, as decoded.
QImage delivered_picture(int code, bool turned) {
  const QImage picture = phone_picture();
  if (!turned) return picture;
  const int turn = orvella::ui::display_rotation(PICTURE_W, PICTURE_H, code).rotation;
  QImage img = turn == 0 ? picture : picture.transformed(QTransform().rotate(turn));
  orvella::capture::set_picture_turn(img, {code, turn});
  return img;
}

// The view's backing store on the raster engine is a premultiplied ARGB image.
QImage backing_store(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  return img;
}

void click(FrameView& view, QPointF at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, view.mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &release);
}

// A view of w x h showing the picture for `code` with the pointer on and five ripples at
// different ages.
void set_up(FrameView& view, benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int code = static_cast<int>(state.range(2));
  const bool turned = state.range(3) != 0;
  view.resize(w, h);
  view.set_orientation(code);
  view.set_frame(delivered_picture(code, turned));
  view.set_pointer_enabled(true);
  for (int i = 0; i < 5; ++i) {
    click(view, QPointF(w * (0.2 + 0.15 * i), h * 0.5));
    for (int t = 0; t < 3; ++t) QMetaObject::invokeMethod(&view, "_advance_ripples");
  }
  QMouseEvent move(QEvent::MouseMove, QPointF(w * 0.5, h * 0.4),
                   view.mapToGlobal(QPointF(w * 0.5, h * 0.4)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&view, &move);
  if (view.ripples().size() != 5) state.SkipWithError("expected five ripples");
}

// The whole paint event: background, device, pointer.
void BM_FrameViewPaint(benchmark::State& state) {
  FrameView view(notch_profile());
  set_up(view, state);
  QImage target = backing_store(view.width(), view.height());
  for (auto _ : state) {
    view.render(&target, QPoint(), QRegion(), QWidget::RenderFlags());
    benchmark::DoNotOptimize(target.constBits());
  }
}

// The repaint of a new picture: the screen's rectangle alone, as set_frame asks for it.
void BM_NewPicture(benchmark::State& state) {
  FrameView view(notch_profile());
  set_up(view, state);
  const QRegion screen = orvella::ui::screen_bounds(
      orvella::ui::device_layout(QRectF(view.rect()), view.profile(), view.landscape()));
  QImage target = backing_store(view.width(), view.height());
  view.render(&target, QPoint(), QRegion(), QWidget::RenderFlags());
  for (auto _ : state) {
    view.render(&target, QPoint(), screen, QWidget::RenderFlags());
    benchmark::DoNotOptimize(target.constBits());
  }
  state.counters["repainted_px"] = screen.boundingRect().width() * screen.boundingRect().height();
}

// paint_device alone, into the same target.
void BM_PaintDevice(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int code = static_cast<int>(state.range(2));
  const auto shown = orvella::ui::display_rotation(PICTURE_W, PICTURE_H, code);
  const QImage picture = delivered_picture(code, state.range(3) != 0);
  const int turn =
      orvella::capture::picture_turn_of(picture).value_or(orvella::capture::PictureTurn{}).turn;
  QImage target = backing_store(w, h);
  for (auto _ : state) {
    QPainter painter(&target);
    orvella::ui::paint_device(painter, QRectF(0, 0, w, h), notch_profile(), picture,
                              shown.landscape, true, shown.rotation, turn);
    painter.end();
    benchmark::DoNotOptimize(target.constBits());
  }
}

// The picture alone: the clipped cover draw with smooth filtering that paint_device makes, with
// the screen rectangle of the same view; no frame.
void BM_DrawCover(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int code = static_cast<int>(state.range(2));
  const auto shown = orvella::ui::display_rotation(PICTURE_W, PICTURE_H, code);
  const DeviceProfile& p = notch_profile();
  // The screen rectangle paint_device computes for this view.
  const double b = p.bezel * p.screen_w;
  double body_w = p.screen_w + 2 * b;
  double body_h = p.screen_h + 2 * b;
  if (shown.landscape) std::swap(body_w, body_h);
  const double scale = std::min(w * 0.96 / body_w, h * 0.96 / body_h);
  const QRectF body((w - body_w * scale) / 2, (h - body_h * scale) / 2, body_w * scale,
                    body_h * scale);
  const QRectF screen = body.adjusted(b * scale, b * scale, -b * scale, -b * scale);
  const double corner = p.corner * p.screen_w * scale;

  const QImage picture = delivered_picture(code, state.range(3) != 0);
  const int turn =
      orvella::capture::picture_turn_of(picture).value_or(orvella::capture::PictureTurn{}).turn;
  QImage target = backing_store(w, h);
  for (auto _ : state) {
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(orvella::ui::detail::_rounded(screen, corner));
    orvella::ui::detail::_draw_cover(painter, picture, screen, shown.rotation - turn);
    painter.end();
    benchmark::DoNotOptimize(target.constBits());
  }
  state.counters["screen_px"] = screen.width() * screen.height();
}

void view_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "code", "turned"});
  for (const auto& [w, h] : {std::pair{1000, 1000}, std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    b->Args({w, h, 0, 0});
    b->Args({w, h, 1, 0});
    b->Args({w, h, 1, 1});
  }
  b->Unit(benchmark::kMillisecond);
  // Qt's raster engine spreads large fills over its own thread pool: CPU time counts every
  // thread of the process, and iterations run by wall time, the time a paint takes.
  b->MeasureProcessCPUTime();
  b->UseRealTime();
  // On a shared machine the fastest repetition is the paint's own cost.
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(BM_FrameViewPaint)->Apply(view_sizes);
BENCHMARK(BM_NewPicture)->Apply(view_sizes);
BENCHMARK(BM_PaintDevice)->Apply(view_sizes);
BENCHMARK(BM_DrawCover)->Apply(view_sizes);

}  // namespace

int main(int argc, char** argv) {
  // Qt's raster engine needs no display; the offscreen platform is enough.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
