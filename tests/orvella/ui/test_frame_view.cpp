#include <QApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTest>
#include <QTransform>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "orvella/capture/frame_slot.h"
#include "orvella/ui/device_frame.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/profiles.h"
#include "tests/orvella/ui/paint_recorder.h"
#include "tests/support/qtest_registry.h"

namespace orvella::ui {
namespace {

const DeviceProfile& default_profile() {
  return *find_profile(DEFAULT_PROFILE);
}

QImage picture(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  return img;
}

// A picture with detail in every pixel, so that any difference in sampling shows; `seed` makes
// another one.
QImage pattern(int w, int h, int seed) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x)
      row[x] =
          qRgb((x * 13 + y * 7 + seed) & 255, ((x ^ y) + seed * 5) & 255, (x * y + seed) & 255);
  }
  return img;
}

// `native` as the decoder delivers it for the phone's code: its pixels turned the way the view
// shows it, carrying that turn.
QImage delivered(const QImage& native, int code) {
  const int turn = display_rotation(native.width(), native.height(), code).rotation;
  QImage img = native.transformed(QTransform().rotate(turn));
  capture::set_picture_turn(img, {code, turn});
  return img;
}

// Pixels of `a` and `b` that differ by more than `tolerance` in a channel, with where they lie;
// empty when none does.
QString differences(const QImage& a, const QImage& b, int tolerance) {
  if (a.size() != b.size()) return QStringLiteral("sizes differ");
  QRect where;
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      const int worst = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                  std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      if (worst <= tolerance) continue;
      ++count;
      where |= QRect(x, y, 1, 1);
    }
  }
  if (count == 0) return {};
  return QStringLiteral("%1 pixels differ, within %2,%3 %4x%5")
      .arg(count)
      .arg(where.x())
      .arg(where.y())
      .arg(where.width())
      .arg(where.height());
}

// The screen's rectangle, which a new picture repaints alone.
QRect screen_of(const FrameView& view) {
  return screen_bounds(
      device_layout(QRectF(view.rect()), view.profile(), view.landscape(), view.show_frame));
}

// One ripple step, as the 16 ms timer would run it.
void tick(FrameView& view) {
  QVERIFY(QMetaObject::invokeMethod(&view, "_advance_ripples"));
}

// Sends a mouse event to `view` at `local`, with the global point where that lies on screen.
void mouse(FrameView& view, QEvent::Type type, QPoint local, Qt::MouseButton button,
           Qt::MouseButtons held) {
  const QPointF global = view.mapToGlobal(QPointF(local));
  QMouseEvent event(type, QPointF(local), global, button, held, Qt::NoModifier);
  QApplication::sendEvent(&view, &event);
}

// A press of `button` at `from`, a move by `by` with the button held, and the release.
void drag(FrameView& view, Qt::MouseButton button, QPoint from, QPoint by) {
  mouse(view, QEvent::MouseButtonPress, from, button, button);
  mouse(view, QEvent::MouseMove, from + by, Qt::NoButton, button);
  mouse(view, QEvent::MouseButtonRelease, from + by, button, Qt::NoButton);
}

// A top level that counts the double-clicks its view leaves to it, as the floating window
// takes them to leave see-through mode.
class Top : public QWidget {
 public:
  int double_clicks = 0;

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    ++double_clicks;
    event->accept();
  }
};

// A top-level window holding a view at an offset, as both windows of the program hold it.
struct Window {
  Window() : top(std::make_unique<Top>()), view(new FrameView(default_profile(), top.get())) {
    top->resize(600, 700);
    view->setGeometry(40, 30, 500, 600);
    top->move(200, 150);
    top->show();
  }
  std::unique_ptr<Top> top;
  FrameView* view;  // owned by `top`
};

QImage render(FrameView& view) {
  QImage out(view.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(qRgba(255, 0, 0, 255));
  view.render(&out, QPoint(), QRegion(), QWidget::RenderFlags());
  return out;
}

// Where the view paints the island: the one black pill without outline.
QRectF island_in(FrameView& view) {
  test::PaintRecorder recorder(view.width(), view.height());
  view.render(&recorder, QPoint(), QRegion(), QWidget::RenderFlags());
  QRectF found;
  int count = 0;
  for (const test::PaintOp& op : recorder.ops) {
    if (op.kind == test::PaintOp::Path && op.pen.style() == Qt::NoPen &&
        op.brush.style() == Qt::SolidPattern && op.brush.color() == QColor(0, 0, 0)) {
      found = op.device_bounds();
      ++count;
    }
  }
  return count == 1 ? found : QRectF();
}

class TestFrameView : public QObject {
  Q_OBJECT

 private slots:
  void starts_empty_upright_without_pointer() {
    FrameView view(default_profile());
    QCOMPARE(view.profile().key, DEFAULT_PROFILE);
    QVERIFY(!view.frame());
    QCOMPARE(view.orientation(), 0);
    QCOMPARE(view.rotation(), 0);
    QVERIFY(!view.landscape());
    QVERIFY(view.show_frame);
    QCOMPARE(view.bg_color, QColor(0x10, 0x10, 0x12));
    QVERIFY(!view.transparent_bg);
    QVERIFY(!view.draggable);
    QVERIFY(!view.pointer_enabled());
    QCOMPARE(view.pointer_color, QColor(0xff, 0xcc, 0x00));
    QCOMPARE(view.pointer_radius(), 26.0);
    QVERIFY(view.ripples().empty());
    QVERIFY(!view.ripples_running());
    QVERIFY(view.hasMouseTracking());
    QCOMPARE(view.minimumSize(), QSize(320, 480));
  }

  void follows_picture_and_orientation() {
    FrameView view(default_profile());
    // A code without a picture is kept but changes nothing visible.
    view.set_orientation(1);
    QCOMPARE(view.orientation(), 1);
    QVERIFY(!view.landscape());
    QCOMPARE(view.rotation(), 0);

    view.set_frame(picture(1179, 2556));
    QVERIFY(view.landscape());
    QCOMPARE(view.rotation(), 270);
    view.set_orientation(2);
    QCOMPARE(view.rotation(), 90);
    view.set_orientation(3);
    QVERIFY(!view.landscape());
    QCOMPARE(view.rotation(), 180);
    view.set_frame(picture(2556, 1179));
    QVERIFY(view.landscape());
    QCOMPARE(view.rotation(), 0);
  }

  // A landscape stream that ends leaves a black device on its side until the next picture.
  void clear_frame_keeps_the_device_lying() {
    FrameView view(default_profile());
    view.set_frame(picture(1179, 2556));
    view.set_orientation(2);
    QVERIFY(view.landscape());
    view.clear_frame();
    QVERIFY(!view.frame());
    QCOMPARE(view.orientation(), 0);
    QCOMPARE(view.rotation(), 0);
    QVERIFY(view.landscape());
    view.set_orientation(1);
    QVERIFY(view.landscape());
    QCOMPARE(view.rotation(), 0);
    view.set_frame(picture(1179, 2556));
    QCOMPARE(view.rotation(), 270);
  }

  // And it lies the way it lay: after a code 2 stream (top on the right) the island stays on
  // the right instead of jumping to the other end.
  void clear_frame_keeps_the_device_turned() {
    for (int code : {1, 2}) {
      FrameView view(default_profile());
      view.resize(1000, 1000);
      view.set_frame(picture(1179, 2556));
      view.set_orientation(code);
      const QRectF streaming = island_in(view);
      view.clear_frame();
      const QRectF ended = island_in(view);
      QCOMPARE(ended, streaming);
      QCOMPARE(ended.center().x() > 500, code == 2);
    }
  }

  void set_profile_keeps_the_picture() {
    FrameView view(default_profile());
    view.set_frame(picture(1179, 2556));
    view.set_profile(*find_profile("ipadpro13"));
    QCOMPARE(view.profile().key, std::string_view("ipadpro13"));
    QVERIFY(view.frame());
  }

  // Five quick clicks: five ripples, each on its own course; the timer stops with the last.
  void ripples_expand_and_fade_independently() {
    FrameView view(default_profile());
    view.resize(500, 600);
    view.set_pointer_enabled(true);
    for (int i = 0; i < 5; ++i) {
      mouse(view, QEvent::MouseButtonPress, QPoint(100 + 10 * i, 200), Qt::LeftButton,
            Qt::LeftButton);
      mouse(view, QEvent::MouseButtonRelease, QPoint(100 + 10 * i, 200), Qt::LeftButton,
            Qt::NoButton);
      if (i < 4) tick(view);
    }
    QCOMPARE(view.ripples().size(), std::size_t{5});
    QVERIFY(view.ripples_running());
    QCOMPARE(*view.cursor_pos(), QPointF(140, 200));
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(view.ripples()[i].point, QPointF(100 + 10 * i, 200));
      QVERIFY(std::abs(view.ripples()[i].progress - 0.045 * (4 - i)) < 1e-9);
    }

    // The first click's ripple ends after 23 ticks of its own, the others one tick apart.
    for (int t = 4; t < 22; ++t) tick(view);
    QCOMPARE(view.ripples().size(), std::size_t{5});
    tick(view);  // 23rd tick since the first click
    QCOMPARE(view.ripples().size(), std::size_t{4});
    QCOMPARE(view.ripples().front().point, QPointF(110, 200));
    for (int remaining = 3; remaining >= 0; --remaining) {
      QVERIFY(view.ripples_running());
      tick(view);
      QCOMPARE(view.ripples().size(), std::size_t(remaining));
    }
    QVERIFY(!view.ripples_running());
  }

  void pointer_off_drops_ripples_at_once() {
    FrameView view(default_profile());
    view.set_pointer_enabled(true);
    mouse(view, QEvent::MouseButtonPress, QPoint(50, 60), Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(view.ripples().size(), std::size_t{1});
    view.set_pointer_enabled(false);
    QVERIFY(view.ripples().empty());
    QVERIFY(!view.ripples_running());
    QVERIFY(!view.cursor_pos());
    // Clicks with the pointer off make none.
    mouse(view, QEvent::MouseButtonPress, QPoint(50, 60), Qt::LeftButton, Qt::LeftButton);
    QVERIFY(view.ripples().empty());
  }

  void cursor_follows_the_mouse_and_leaves() {
    FrameView view(default_profile());
    mouse(view, QEvent::MouseMove, QPoint(30, 40), Qt::NoButton, Qt::NoButton);
    QVERIFY(!view.cursor_pos());
    view.set_pointer_enabled(true);
    mouse(view, QEvent::MouseMove, QPoint(30, 40), Qt::NoButton, Qt::NoButton);
    QCOMPARE(*view.cursor_pos(), QPointF(30, 40));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&view, &leave);
    QVERIFY(!view.cursor_pos());
  }

  // Ripples grow from the pointer radius to three times it and fade from 0.75; the highlight
  // is a 0.3 fill with a 0.95 outline, over them.
  void pointer_figures() {
    FrameView view(default_profile());
    view.resize(800, 800);
    view.set_pointer_enabled(true);
    mouse(view, QEvent::MouseButtonPress, QPoint(100, 100), Qt::LeftButton, Qt::LeftButton);
    for (int i = 0; i < 10; ++i) tick(view);
    mouse(view, QEvent::MouseButtonPress, QPoint(300, 200), Qt::LeftButton, Qt::LeftButton);
    mouse(view, QEvent::MouseMove, QPoint(500, 600), Qt::NoButton, Qt::NoButton);

    test::PaintRecorder recorder(800, 800);
    view.render(&recorder, QPoint(), QRegion(), QWidget::RenderFlags());
    std::vector<test::PaintOp> circles;
    for (const test::PaintOp& op : recorder.ops) {
      if (op.kind == test::PaintOp::Ellipse) circles.push_back(op);
    }
    QCOMPARE(circles.size(), std::size_t{3});
    struct Expected {
      QPointF centre;
      double radius, pen_alpha, pen_width, fill_alpha;
    };
    const double t = 10 * 0.045;
    const Expected expected[] = {
        {{100, 100}, 26 * (1 + 2 * t), 0.75 * (1 - t), 3.0, 0.0},
        {{300, 200}, 26, 0.75, 3.0, 0.0},
        {{500, 600}, 26, 0.95, 2.5, 0.3},
    };
    for (int i = 0; i < 3; ++i) {
      const test::PaintOp& c = circles[i];
      const Expected& e = expected[i];
      const QRectF r = c.device_bounds();
      QVERIFY(std::abs(r.center().x() - e.centre.x()) < 1e-9);
      QVERIFY(std::abs(r.center().y() - e.centre.y()) < 1e-9);
      QVERIFY2(std::abs(r.width() / 2 - e.radius) < 1e-9, qPrintable(QString::number(r.width())));
      QCOMPARE(c.pen.color().rgb(), QColor(0xff, 0xcc, 0x00).rgb());
      QVERIFY(std::abs(c.pen.color().alphaF() - e.pen_alpha) < 1.0 / 255);
      QCOMPARE(c.pen.widthF(), e.pen_width);
      if (e.fill_alpha == 0) {
        QCOMPARE(c.brush.style(), Qt::NoBrush);
      } else {
        QVERIFY(std::abs(c.brush.color().alphaF() - e.fill_alpha) < 1.0 / 255);
      }
    }
  }

  // The highlight is drawn over the background beside the device too: 0.3 of the pointer
  // colour over the background at its centre.
  void pointer_paints_over_everything() {
    FrameView view(default_profile());
    view.resize(1000, 600);
    view.set_pointer_enabled(true);
    mouse(view, QEvent::MouseMove, QPoint(60, 300), Qt::NoButton, Qt::NoButton);
    const QColor at = render(view).pixelColor(60, 300);
    const auto blend = [](int fg, int bg) { return std::lround(0.3 * fg + 0.7 * bg); };
    QVERIFY(std::abs(at.red() - blend(0xff, 0x10)) <= 2);
    QVERIFY(std::abs(at.green() - blend(0xcc, 0x10)) <= 2);
    QVERIFY(std::abs(at.blue() - blend(0x00, 0x12)) <= 2);
  }

  // The floating window drags with the drag button (left without the pointer, right with it);
  // the main window's view is not draggable and never moves its window.
  void drag_rules_data() {
    QTest::addColumn<bool>("draggable");
    QTest::addColumn<bool>("pointer");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("moves");
    QTest::addColumn<int>("ripples");
    QTest::newRow("floating, pointer off, left")
        << true << false << int(Qt::LeftButton) << true << 0;
    QTest::newRow("floating, pointer off, right")
        << true << false << int(Qt::RightButton) << false << 0;
    QTest::newRow("floating, pointer on, left")
        << true << true << int(Qt::LeftButton) << false << 1;
    QTest::newRow("floating, pointer on, right")
        << true << true << int(Qt::RightButton) << true << 0;
    QTest::newRow("main, pointer off, left") << false << false << int(Qt::LeftButton) << false << 0;
    QTest::newRow("main, pointer off, right")
        << false << false << int(Qt::RightButton) << false << 0;
    QTest::newRow("main, pointer on, left") << false << true << int(Qt::LeftButton) << false << 1;
    QTest::newRow("main, pointer on, right") << false << true << int(Qt::RightButton) << false << 0;
  }
  void drag_rules() {
    QFETCH(bool, draggable);
    QFETCH(bool, pointer);
    QFETCH(int, button);
    QFETCH(bool, moves);
    QFETCH(int, ripples);
    Window w;
    w.view->draggable = draggable;
    w.view->set_pointer_enabled(pointer);
    const QPoint before = w.top->pos();
    drag(*w.view, Qt::MouseButton(button), QPoint(100, 120), QPoint(35, -20));
    QCOMPARE(w.top->pos(), moves ? before + QPoint(35, -20) : before);
    QCOMPARE(w.view->ripples().size(), std::size_t(ripples));
  }

  // A double-click of the drag button is left to the window unless its first click dragged;
  // a ripple click stays a ripple.
  void double_click_rules_data() {
    QTest::addColumn<bool>("draggable");
    QTest::addColumn<bool>("pointer");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("drag_first");
    QTest::addColumn<bool>("left_to_window");
    QTest::addColumn<int>("ripples");
    QTest::newRow("floating, pointer off, left")
        << true << false << int(Qt::LeftButton) << false << true << 0;
    QTest::newRow("floating, pointer off, left after a drag")
        << true << false << int(Qt::LeftButton) << true << false << 0;
    QTest::newRow("floating, pointer off, right")
        << true << false << int(Qt::RightButton) << false << true << 0;
    QTest::newRow("floating, pointer on, right")
        << true << true << int(Qt::RightButton) << false << true << 0;
    QTest::newRow("floating, pointer on, right after a drag")
        << true << true << int(Qt::RightButton) << true << false << 0;
    QTest::newRow("floating, pointer on, left")
        << true << true << int(Qt::LeftButton) << false << false << 2;
    QTest::newRow("main, pointer off, left")
        << false << false << int(Qt::LeftButton) << false << true << 0;
  }
  void double_click_rules() {
    QFETCH(bool, draggable);
    QFETCH(bool, pointer);
    QFETCH(int, button);
    QFETCH(bool, drag_first);
    QFETCH(bool, left_to_window);
    QFETCH(int, ripples);
    Window w;
    w.view->draggable = draggable;
    w.view->set_pointer_enabled(pointer);
    const auto b = Qt::MouseButton(button);
    const QPoint at(100, 120);
    if (drag_first) {
      drag(*w.view, b, at, QPoint(25, 15));
    } else {
      mouse(*w.view, QEvent::MouseButtonPress, at, b, b);
      mouse(*w.view, QEvent::MouseButtonRelease, at, b, Qt::NoButton);
    }
    const QPoint before = w.top->pos();
    mouse(*w.view, QEvent::MouseButtonDblClick, at, b, b);
    mouse(*w.view, QEvent::MouseButtonRelease, at, b, Qt::NoButton);
    QCOMPARE(w.top->double_clicks, left_to_window ? 1 : 0);
    QCOMPARE(w.top->pos(), before);
    QCOMPARE(w.view->ripples().size(), std::size_t(ripples));
  }

  // The window follows the mouse through several moves and stops with the release.
  void drag_follows_until_release() {
    Window w;
    w.view->draggable = true;
    const QPoint start = w.top->pos();
    const QPoint press(100, 120);
    const QPoint press_global = w.view->mapToGlobal(press);
    const auto move_to = [&](QEvent::Type type, QPoint global, Qt::MouseButtons held) {
      QMouseEvent event(type, QPointF(w.view->mapFromGlobal(global)), QPointF(global),
                        Qt::LeftButton, held, Qt::NoModifier);
      QApplication::sendEvent(w.view, &event);
    };
    move_to(QEvent::MouseButtonPress, press_global, Qt::LeftButton);
    move_to(QEvent::MouseMove, press_global + QPoint(10, 5), Qt::LeftButton);
    move_to(QEvent::MouseMove, press_global + QPoint(-30, 40), Qt::LeftButton);
    QCOMPARE(w.top->pos(), start + QPoint(-30, 40));
    move_to(QEvent::MouseButtonRelease, press_global + QPoint(-30, 40), Qt::NoButton);
    move_to(QEvent::MouseMove, press_global + QPoint(90, 90), Qt::LeftButton);
    QCOMPARE(w.top->pos(), start + QPoint(-30, 40));
  }

  // See-through: everything outside the device is fully transparent, alpha included; the
  // normal background is bg_color.
  // A new picture repaints the screen alone; what the repaint leaves must be exactly what a
  // whole paint of the view gives, body, rim, island, background and pointer included.
  void a_screen_repaint_equals_a_whole_paint_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("by_decoder");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<bool>("pointer");
    QTest::addColumn<bool>("see_through");
    QTest::newRow("upright") << 0 << false << false << false << false;
    QTest::newRow("turned by the painter") << 1 << false << false << false << false;
    QTest::newRow("turned by the decoder, code 1") << 1 << true << false << false << false;
    QTest::newRow("turned by the decoder, code 2") << 2 << true << false << false << false;
    QTest::newRow("turned by the decoder, code 3") << 3 << true << false << false << false;
    QTest::newRow("screen only") << 1 << true << true << false << false;
    QTest::newRow("pointer and ripples on the screen") << 0 << true << false << true << false;
    QTest::newRow("see-through") << 2 << true << false << false << true;
  }
  void a_screen_repaint_equals_a_whole_paint() {
    QFETCH(int, code);
    QFETCH(bool, by_decoder);
    QFETCH(bool, bare);
    QFETCH(bool, pointer);
    QFETCH(bool, see_through);
    const DeviceProfile* island = find_profile("iphone16promax");
    QVERIFY(island);
    FrameView view(*island);
    view.resize(733, 517);  // fractional geometry everywhere
    view.show_frame = !bare;
    view.transparent_bg = see_through;
    auto show = [&](int seed) {
      const QImage native = pattern(390, 844, seed);
      if (by_decoder) {
        view.set_frame(delivered(native, code));
      } else {
        view.set_frame(native);
        view.set_orientation(code);
      }
    };
    show(1);
    if (pointer) {
      view.set_pointer_enabled(true);
      const QPoint on_screen = screen_of(view).center();
      mouse(view, QEvent::MouseButtonPress, on_screen, Qt::LeftButton, Qt::LeftButton);
      tick(view);
      mouse(view, QEvent::MouseMove, on_screen + QPoint(9, 5), Qt::NoButton, Qt::NoButton);
    }
    const QImage before = render(view);
    QImage repainted = before;
    show(2);
    // render() puts the region's top-left corner at the offset given.
    const QRect screen = screen_of(view);
    view.render(&repainted, screen.topLeft(), QRegion(screen), QWidget::RenderFlags());
    const QImage whole = render(view);
    // Body, buttons and background exactly as a whole paint leaves them. Over the screen the
    // raster engine's smooth scaling rounds by where a clip starts, so a picture pixel may
    // come out one level apart; anything drawn wrong is far more.
    const QRect screen_area = screen_of(view);
    QImage outside_a = repainted, outside_b = whole;
    QPainter(&outside_a).fillRect(screen_area, Qt::black);
    QPainter(&outside_b).fillRect(screen_area, Qt::black);
    QVERIFY2(outside_a == outside_b, qPrintable(differences(outside_a, outside_b, 0)));
    const QString over_screen = differences(repainted, whole, 1);
    QVERIFY2(over_screen.isEmpty(), qPrintable(over_screen));
    QVERIFY(whole != before);
  }

  void a_new_picture_repaints_only_the_screen() {
    QWidget top;
    top.resize(800, 600);
    auto* view = new FrameView(default_profile(), &top);
    view->setGeometry(0, 0, 800, 600);
    view->set_frame(delivered(pattern(390, 844, 1), 0));
    top.show();
    QVERIFY(QTest::qWaitForWindowExposed(&top));
    struct Regions : QObject {
      std::vector<QRegion> seen;
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) seen.push_back(static_cast<QPaintEvent*>(e)->region());
        return false;
      }
    } regions;
    QApplication::processEvents();
    view->installEventFilter(&regions);

    view->set_frame(delivered(pattern(390, 844, 2), 0));
    QTRY_COMPARE(regions.seen.size(), std::size_t{1});
    QCOMPARE(regions.seen[0], QRegion(screen_of(*view)));

    // The phone turned: the device lies down, the whole view is painted again.
    view->set_frame(delivered(pattern(390, 844, 3), 1));
    QTRY_COMPARE(regions.seen.size(), std::size_t{2});
    QCOMPARE(regions.seen[1], QRegion(view->rect()));
  }

  // A picture is shown with the turn it came with: a code that arrives before or after the
  // picture of the turn never turns a picture the wrong way.
  void a_picture_keeps_the_turn_it_came_with() {
    FrameView view(default_profile());
    view.resize(700, 500);
    const QImage native = pattern(390, 844, 1);
    view.set_frame(delivered(native, 0));
    view.set_orientation(1);  // the phone's turn, ahead of its first turned picture
    QVERIFY(!view.landscape());
    QCOMPARE(view.rotation(), 0);

    view.set_frame(delivered(native, 1));
    QVERIFY(view.landscape());
    QCOMPARE(view.rotation(), 270);
    QCOMPARE(view.picture_turn(), 270);
    QCOMPARE(view.orientation(), 1);
    view.set_orientation(2);  // a turn still on its way: this picture stays as it came
    QCOMPARE(view.rotation(), 270);

    // The device around the picture is the one the painter-turned picture gets.
    FrameView painter_turned(default_profile());
    painter_turned.resize(view.size());
    painter_turned.set_frame(native);
    painter_turned.set_orientation(1);
    QCOMPARE(painter_turned.body_rotation(), view.body_rotation());
    QImage a = render(view);
    QImage b = render(painter_turned);
    const QRect screen = screen_of(view);
    QCOMPARE(screen, screen_of(painter_turned));
    QPainter(&a).fillRect(screen, Qt::black);
    QPainter(&b).fillRect(screen, Qt::black);
    QCOMPARE(a, b);

    // A picture from elsewhere (no turn of its own) follows the code it is given again.
    view.set_frame(native);
    QCOMPARE(view.picture_turn(), 0);
    view.set_orientation(2);
    QCOMPARE(view.rotation(), 90);
  }

  void transparent_background() {
    FrameView view(default_profile());
    view.resize(800, 600);
    view.transparent_bg = true;
    QImage out = render(view);
    for (QPoint p : {QPoint(0, 0), QPoint(799, 0), QPoint(5, 300), QPoint(799, 599)}) {
      QCOMPARE(qAlpha(out.pixel(p)), 0);
    }
    QCOMPARE(qAlpha(out.pixel(400, 300)), 255);  // the black screen

    view.transparent_bg = false;
    out = render(view);
    QCOMPARE(out.pixelColor(0, 0), QColor(0x10, 0x10, 0x12));
  }
};

ORVELLA_GUI_TEST(TestFrameView);

}  // namespace
}  // namespace orvella::ui

#include "test_frame_view.moc"
