/*
 * Checks how paint_device draws a device frame into a 1000 by 1000 target, using figures measured
 * from the paint operations and from real renders. record_device captures the operations through a
 * PaintRecorder, and classify sorts them by kind, pen and brush into a Drawing: a letter string
 * records the drawing order, and each kind of part is kept for measuring. check_figures and
 * check_rect compare measured values within half a unit of the last stated decimal. The remaining
 * tests cover the display_rotation table, even cover-cropping of the picture, frame-off drawing,
 * and pixel-level output at device pixel ratios 1 and 2.
 */
#include <QLinearGradient>
#include <QPainter>
#include <QTest>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "orvella/ui/device_frame.h"
#include "orvella/ui/profiles.h"
#include "tests/orvella/ui/paint_recorder.h"
#include "tests/support/qtest_registry.h"

namespace orvella::ui {
namespace {

using test::PaintOp;
using test::PaintRecorder;
using test::rounded_radius;

// The result of find_profile is dereferenced as is, so every key passed here must be one that
// find_profile finds.
const DeviceProfile& profile_of(std::string_view key) {
  return *find_profile(key);
}

// classify derives the expected edge colour (lighter 160) and button colour (darker 130) from this
// colour, so it must parse exactly as paint_device parses it.
QColor base_color(const DeviceProfile& p) {
  return QColor::fromString(QLatin1StringView(p.body_color.data(), p.body_color.size()));
}

// All expected figures are in these units, and half_turned relies on the centre being (500, 500).
const QRectF TARGET(0, 0, 1000, 1000);

// The painter is ended before the operations are moved out, so every recorded operation has been
// flushed into recorder.ops.
std::vector<PaintOp> record_device(const DeviceProfile& p, const QImage& frame, bool landscape,
                                   bool show_frame = true, int rotation = 0) {
  PaintRecorder recorder(1000, 1000);
  QPainter painter(&recorder);
  paint_device(painter, TARGET, p, frame, landscape, show_frame, rotation);
  painter.end();
  return std::move(recorder.ops);
}

// What paint_device drew, sorted by what each operation is: one letter per operation in the
// order drawn (B button, b body, e body edge, S screen fill, P picture, r screen rim, i island
// or notch, ? anything else), and the operations themselves.
struct Drawing {
  // For example "BBBbeSri" means three buttons, then the body, edge, screen fill, rim and island,
  // with no picture.
  std::string order;
  std::vector<PaintOp> buttons;
  std::optional<PaintOp> body, edge, screen, picture, rim, island;
};

// The tests run in order, so the first match wins: a gradient path is the body, outlines are told
// apart by pen colour, and solid fills by brush colour. Buttons accumulate in drawing order, while
// a later operation of any other kind overwrites the earlier one.
Drawing classify(const std::vector<PaintOp>& ops, const DeviceProfile& p) {
  const QColor base = base_color(p);
  const QColor black(0, 0, 0);
  Drawing d;
  for (const PaintOp& op : ops) {
    // An outline has a pen and no brush, and a fill has a solid brush and no pen; the edge, rim,
    // buttons and island each need one of these, so a stroked and filled path falls through to
    // '?'.
    const bool outline = op.pen.style() != Qt::NoPen && op.brush.style() == Qt::NoBrush;
    const bool fill = op.pen.style() == Qt::NoPen && op.brush.style() == Qt::SolidPattern;
    if (op.kind == PaintOp::Path && op.brush.style() == Qt::LinearGradientPattern) {
      d.order += 'b';
      d.body = op;
    } else if (op.kind == PaintOp::Path && outline && op.pen.color() == base.lighter(160)) {
      d.order += 'e';
      d.edge = op;
    } else if (op.kind == PaintOp::Path && outline && op.pen.color() == QColor(0, 0, 0, 180)) {
      d.order += 'r';
      d.rim = op;
    } else if (op.kind == PaintOp::Path && fill && op.brush.color() == base.darker(130)) {
      d.order += 'B';
      d.buttons.push_back(op);
    } else if (op.kind == PaintOp::Path && fill && op.brush.color() == black) {
      d.order += 'i';
      d.island = op;
    } else if (op.kind == PaintOp::Rects && op.brush.color() == black && op.clipped) {
      d.order += 'S';
      d.screen = op;
    } else if (op.kind == PaintOp::Image) {
      d.order += 'P';
      d.picture = op;
    } else {
      d.order += '?';
    }
  }
  return d;
}

// A figure of the worked example, given to `decimals` places.
struct Figure {
  const char* what;
  double actual;
  double expected;
  int decimals;
};

void check_figures(std::initializer_list<Figure> figures) {
  for (const Figure& f : figures) {
    // Half a unit in the last place plus a small slack; with 3 decimals the tolerance is 0.0005,
    // so 266.5954 passes for 266.595 and 266.5956 fails.
    const double tolerance = 0.5 * std::pow(10.0, -f.decimals) + 1e-9;
    // QVERIFY2 returns only from this helper on failure, which is why the tests check
    // QTest::currentTestFailed before dereferencing parts they have not verified.
    QVERIFY2(std::abs(f.actual - f.expected) <= tolerance,
             qPrintable(QStringLiteral("%1 is %2, expected %3")
                            .arg(QLatin1String(f.what))
                            .arg(f.actual, 0, 'f', 6)
                            .arg(f.expected)));
  }
}

void check_rect(const char* what, const QRectF& r, double x, double y, double w, double h,
                int decimals = 3) {
  const std::string n(what);
  // Each label string is a temporary that lives until the end of the full expression, so its c_str
  // pointer stays valid for the whole check_figures call.
  check_figures({{(n + " x").c_str(), r.x(), x, decimals},
                 {(n + " y").c_str(), r.y(), y, decimals},
                 {(n + " width").c_str(), r.width(), w, decimals},
                 {(n + " height").c_str(), r.height(), h, decimals}});
}

// The worked example's screen, body and button figures that portrait and landscape share.
constexpr double BEZEL = 23.13;
// Half of BEZEL. Buttons are drawn 0.6 of this outside the body and 0.4 inside, with corners of
// 0.4 of it: 6.939 and 4.626 respectively.
constexpr double THICKNESS = 11.565;
constexpr double BODY_CORNER = 65.185;
constexpr double SCREEN_CORNER = 56.774;

// The centre of the target: turning a lying device over means a half turn about it.
QRectF half_turned(const QRectF& r) {
  // Maps each point (x, y) to (1000 - x, 1000 - y). For example, a rect at x 20 with width 10
  // (right edge 30) moves to x 970.
  return QRectF(1000 - r.right(), 1000 - r.bottom(), r.width(), r.height());
}

QImage solid_picture(int w, int h, QColor color) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(color);
  return img;
}

class TestDeviceFrame : public QObject {
  Q_OBJECT

 private slots:
  // Taller pictures follow the code, wider pictures are always landscape with rotation 0, a square
  // behaves like a portrait picture, and an unknown code such as 7 falls back to upright.
  void display_rotation_table_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("landscape");
    QTest::addColumn<int>("rotation");
    QTest::newRow("portrait, code 0") << 1179 << 2556 << 0 << false << 0;
    QTest::newRow("portrait, code 1") << 1179 << 2556 << 1 << true << 270;
    QTest::newRow("portrait, code 2") << 1179 << 2556 << 2 << true << 90;
    QTest::newRow("portrait, code 3") << 1179 << 2556 << 3 << false << 180;
    QTest::newRow("portrait, unknown code") << 1179 << 2556 << 7 << false << 0;
    for (int code = 0; code <= 3; ++code) {
      QTest::addRow("landscape picture, code %d", code) << 2556 << 1179 << code << true << 0;
    }
    QTest::newRow("square, code 2") << 1000 << 1000 << 2 << true << 90;
    QTest::newRow("square, code 0") << 1000 << 1000 << 0 << false << 0;
  }
  void display_rotation_table() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(int, code);
    QFETCH(bool, landscape);
    QFETCH(int, rotation);
    // DisplayRotation is compared as the pair {landscape, rotation}.
    QCOMPARE(display_rotation(w, h, code), (DisplayRotation{landscape, rotation}));
  }

  void worked_example_portrait() {
    const DeviceProfile& p = profile_of("iphone16promax");
    // An empty picture leaves no 'P' in the order.
    const Drawing d = classify(record_device(p, QImage(), false), p);
    // Buttons first, so that the body covers their inner part; the island over the rim.
    QCOMPARE(QString::fromStdString(d.order), QStringLiteral("BBBbeSri"));

    const QRectF body = d.body->device_bounds();
    // The body spans 960 units high, from 20 to 980, and is centred: 266.595 + 466.81 / 2 = 500.
    check_rect("body", body, 266.595, 20, 466.81, 960);
    check_figures({{"body corner", rounded_radius(d.body->path), BODY_CORNER, 3}});
    // The steps below dereference the screen, rim and edge optionals, so the test stops here if
    // anything has already failed.
    if (QTest::currentTestFailed()) return;

    const QRectF screen = d.screen->device_bounds();
    // Inset by the bezel on every side: 289.725 - 266.595 = 23.13, and 466.81 - 2 × 23.13 =
    // 420.55.
    check_rect("screen", screen, 289.725, 43.13, 420.55, 913.74, 2);
    check_figures({{"scaled bezel", screen.x() - body.x(), BEZEL, 2}});
    // The clip must be exactly the screen rectangle, so the picture cannot spill past it.
    QCOMPARE(d.screen->clip.boundingRect(), screen);
    check_figures({{"screen clip corner", rounded_radius(d.screen->clip), SCREEN_CORNER, 3}});
    check_rect("rim", d.rim->device_bounds(), 289.725, 43.13, 420.55, 913.74, 2);
    check_figures({{"rim corner", rounded_radius(d.rim->path), SCREEN_CORNER, 3},
                   {"rim pen", d.rim->pen.widthF(), 2.523, 3},
                   {"edge pen", d.edge->pen.widthF(), 1.867, 3}});
    if (QTest::currentTestFailed()) return;

    // The edge light is drawn one pen width inside the body, with the body's corners.
    const double pen = d.edge->pen.widthF();
    // The inset equals the pen width, 1.867 on each side, so the stroke lies wholly inside the
    // body.
    QCOMPARE(d.edge->device_bounds(), body.adjusted(pen, pen, -pen, -pen));
    check_figures({{"edge corner", rounded_radius(d.edge->path), BODY_CORNER, 3}});

    // The island is centred (436.918 + 126.165 / 2 ≈ 500) and starts 12.793 below the screen top;
    // its radius of 15.99 is half its height, which makes a pill shape.
    check_rect("island", d.island->device_bounds(), 436.918, 55.923, 126.165, 31.981);
    check_figures({{"island radius", rounded_radius(d.island->path), 15.99, 2}});
    if (QTest::currentTestFailed()) return;

    // left 0.18 0.055; left 0.30 0.11; right 0.26 0.14
    QCOMPARE(d.buttons.size(), std::size_t{3});
    // From the note above: the side, the centre as a fraction of body height, and the length as a
    // fraction of screen height. For example, 20 + 0.18 × 960 = 192.8 and 0.055 × 913.74 ≈ 50.256.
    // The left x is 266.595 - 6.939, and the right x is 733.405 - 4.626.
    const double xs[] = {259.656, 259.656, 728.779};
    const double lengths[] = {50.256, 100.511, 127.924};
    const double middles[] = {192.8, 308.0, 269.6};
    for (int i = 0; i < 3; ++i) {
      const QRectF r = d.buttons[i].device_bounds();
      check_figures({{"button x", r.x(), xs[i], 3},
                     {"button thickness", r.width(), THICKNESS, 3},
                     {"button length", r.height(), lengths[i], 3},
                     {"button middle", r.center().y(), middles[i], 1},
                     {"button corner", rounded_radius(d.buttons[i].path), 0.4 * THICKNESS, 3}});
    }
  }

  void worked_example_gradient() {
    const DeviceProfile& p = profile_of("iphone16promax");
    const Drawing d = classify(record_device(p, QImage(), false), p);
    QVERIFY(d.body);
    // The gradient runs corner to corner across the body rectangle, with three stops around the
    // body colour.
    const auto* g = static_cast<const QLinearGradient*>(d.body->brush.gradient());
    QCOMPARE(g->type(), QGradient::LinearGradient);
    const QRectF body = d.body->device_bounds();
    QCOMPARE(g->start(), body.topLeft());
    QCOMPARE(g->finalStop(), body.bottomRight());
    const QColor base("#3b3b3d");
    const QGradientStops expected{{0.0, base.lighter(125)}, {0.5, base}, {1.0, base.darker(115)}};
    QCOMPARE(g->stops(), expected);
  }

  // Landscape in the same target, as code 1 (picture turned by 270) draws it.
  void worked_example_landscape() {
    const DeviceProfile& p = profile_of("iphone16promax");
    // The body rectangle is the portrait one with x and y swapped.
    const Drawing d = classify(record_device(p, QImage(), true, true, 270), p);
    QCOMPARE(QString::fromStdString(d.order), QStringLiteral("BBBbeSri"));
    check_rect("body", d.body->device_bounds(), 20, 266.595, 960, 466.81);
    check_rect("screen", d.screen->device_bounds(), 43.13, 289.725, 913.74, 420.55, 2);
    check_rect("island", d.island->device_bounds(), 55.923, 436.918, 31.981, 126.165);
    // The corners and island radius match portrait, while the edge and rim pens are checked at the
    // widths shown here (3.84 and 5.482), not the portrait ones.
    check_figures({{"island radius", rounded_radius(d.island->path), 15.99, 2},
                   {"edge pen", d.edge->pen.widthF(), 3.84, 3},
                   {"rim pen", d.rim->pen.widthF(), 5.482, 3},
                   {"body corner", rounded_radius(d.body->path), BODY_CORNER, 3},
                   {"rim corner", rounded_radius(d.rim->path), SCREEN_CORNER, 3}});
  }

  // A lying phone is the upright one turned with its picture. Code 1 (270): top on the left, so
  // its left side faces down. Code 2 (90): top on the right, left side up. A picture that
  // arrives landscape (rotation 0) is drawn as code 1.
  void landscape_turns_data() {
    // top_on_right says which end of the lying body holds the phone's top; only code 2 puts it on
    // the right.
    QTest::addColumn<int>("rotation");
    QTest::addColumn<bool>("top_on_right");
    QTest::newRow("code 1") << 270 << false;
    QTest::newRow("code 2") << 90 << true;
    QTest::newRow("landscape picture") << 0 << false;
  }
  void landscape_turns() {
    QFETCH(int, rotation);
    QFETCH(bool, top_on_right);
    const DeviceProfile& p = profile_of("iphone16promax");
    const Drawing d = classify(record_device(p, QImage(), true, true, rotation), p);
    QCOMPARE(d.buttons.size(), std::size_t{3});
    const QRectF body = d.body->device_bounds();
    const QRectF screen = d.screen->device_bounds();
    const QRectF island = d.island->device_bounds();

    // The island at the top's end, the same gap from the screen's edge either way.
    const double gap = 0.014 * screen.width();
    if (top_on_right) {
      check_figures({{"island gap", screen.right() - island.right(), gap, 3}});
    } else {
      check_figures({{"island gap", island.left() - screen.left(), gap, 3}});
    }
    QCOMPARE(island.center().y(), screen.center().y());

    // left 0.18 0.055; left 0.30 0.11; right 0.26 0.14, counted from the top's end.
    const bool faces_up[] = {top_on_right, top_on_right, !top_on_right};
    const double centers[] = {0.18, 0.30, 0.26};
    const double lengths[] = {50.256, 100.511, 127.924};
    for (int i = 0; i < 3; ++i) {
      const QRectF r = d.buttons[i].device_bounds();
      // Measured along the body from the top's end, so 0.18 × 960 = 172.8 in either turn.
      const double from_top_end =
          top_on_right ? body.right() - r.center().x() : r.center().x() - body.left();
      // The distance the button sticks out past the body edge it sits on, expected to be 0.6 ×
      // THICKNESS = 6.939.
      const double outside = faces_up[i] ? body.top() - r.top() : r.bottom() - body.bottom();
      check_figures({{"button position", from_top_end, centers[i] * 960, 3},
                     {"button length", r.width(), lengths[i], 3},
                     {"button thickness", r.height(), THICKNESS, 3},
                     {"button outside the body", outside, 0.6 * THICKNESS, 3}});
    }
  }

  // Code 2 is code 1 turned over: island and buttons are a half turn of each other.
  void code_2_is_code_1_turned_over() {
    // Checked for every profile; buttons are matched by index, so both codes must draw them in the
    // same order.
    for (const DeviceProfile& p : PROFILES) {
      const Drawing one = classify(record_device(p, QImage(), true, true, 270), p);
      const Drawing two = classify(record_device(p, QImage(), true, true, 90), p);
      QCOMPARE(one.buttons.size(), p.buttons.size());
      QCOMPARE(two.buttons.size(), p.buttons.size());
      for (std::size_t i = 0; i < p.buttons.size(); ++i) {
        const QRectF a = half_turned(one.buttons[i].device_bounds());
        const QRectF b = two.buttons[i].device_bounds();
        // Six decimals allow only 5e-7, so the half turn must be exact rather than approximately
        // the same.
        check_rect(p.name.data(), b, a.x(), a.y(), a.width(), a.height(), 6);
      }
      // The island is compared only when the profile has one; profiles without an island must draw
      // none in code 1.
      QCOMPARE(one.island.has_value(), p.island.has_value());
      if (p.island) {
        const QRectF a = half_turned(one.island->device_bounds());
        check_rect(p.name.data(), two.island->device_bounds(), a.x(), a.y(), a.width(), a.height(),
                   6);
      }
    }
  }

  void notch_portrait_only() {
    const DeviceProfile& p = profile_of("iphone_notch");
    const Drawing portrait = classify(record_device(p, QImage(), false), p);
    // In portrait the notch is classified as 'i', since it is a black filled path.
    QCOMPARE(QString::fromStdString(portrait.order), QStringLiteral("BBBbeSri"));
    const QRectF screen = portrait.screen->device_bounds();
    const QRectF notch = portrait.island->device_bounds();
    // The notch is centred, 0.36 of the screen wide and 0.038 of it tall, flush with the screen's
    // top edge.
    const double w = 0.36 * screen.width();
    const double h = 0.038 * screen.height();
    check_rect("notch", notch, screen.center().x() - w / 2, screen.top(), w, h, 6);
    // Square where it meets the screen's top edge, rounded by half its height at the bottom.
    const QPainterPath& outline = portrait.island->path;
    // Test points sit 5% of the height in from each corner: the top corners must be filled and the
    // bottom corners empty.
    const double e = 0.05 * h;
    QVERIFY(outline.contains(QPointF(notch.left() + e, notch.top() + e)));
    QVERIFY(outline.contains(QPointF(notch.right() - e, notch.top() + e)));
    QVERIFY(!outline.contains(QPointF(notch.left() + e, notch.bottom() - e)));
    QVERIFY(!outline.contains(QPointF(notch.right() - e, notch.bottom() - e)));
    // Half the height in along the bottom edge, and half the height down the left edge, are where
    // a radius of h/2 stops curving, so both points lie inside.
    QVERIFY(outline.contains(QPointF(notch.left() + h / 2, notch.bottom() - e)));
    QVERIFY(outline.contains(QPointF(notch.left() + e, notch.top() + h / 2)));

    // Whatever the rotation, a lying notch device draws no island at all.
    for (int rotation : {0, 90, 270}) {
      const Drawing lying = classify(record_device(p, QImage(), true, true, rotation), p);
      QCOMPARE(QString::fromStdString(lying.order), QStringLiteral("BBBbeSr"));
    }
  }

  void ipad_buttons_on_the_right_edge() {
    const DeviceProfile& p = profile_of("ipadpro13");
    const Drawing d = classify(record_device(p, QImage(), false), p);
    // Two buttons and no island for this profile.
    QCOMPARE(QString::fromStdString(d.order), QStringLiteral("BBbeSr"));
    const QRectF body = d.body->device_bounds();
    for (const PaintOp& b : d.buttons) {
      const QRectF r = b.device_bounds();
      // Each button straddles the body's right edge: partly under the body and partly outside it.
      QVERIFY(r.left() < body.right() && r.right() > body.right());
    }
  }

  // Frame off: only the screen, in the same place, corners at most 8.
  void frame_off_keeps_the_screen_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("landscape");
    // Two rows per profile, portrait and landscape, keyed by the profile key that profile_of looks
    // up.
    for (const DeviceProfile& p : PROFILES) {
      const QString key = QString::fromLatin1(p.key.data(), p.key.size());
      QTest::addRow("%s portrait", p.key.data()) << key << false;
      QTest::addRow("%s landscape", p.key.data()) << key << true;
    }
  }
  void frame_off_keeps_the_screen() {
    QFETCH(QString, key);
    QFETCH(bool, landscape);
    const DeviceProfile& p = profile_of(key.toStdString());
    const QImage picture = solid_picture(p.screen_w, p.screen_h, Qt::white);
    const Drawing on = classify(record_device(p, picture, landscape, true), p);
    const Drawing off = classify(record_device(p, picture, landscape, false), p);
    // With the frame off, only the screen fill and the picture are drawn.
    QCOMPARE(QString::fromStdString(off.order), QStringLiteral("SP"));
    QCOMPARE(off.screen->device_bounds(), on.screen->device_bounds());
    QCOMPARE(off.picture->device_bounds(), on.picture->device_bounds());
    QCOMPARE(off.screen->clip.boundingRect(), on.screen->device_bounds());
    const double corner = rounded_radius(off.screen->clip);
    QVERIFY(corner <= 8.0 + 1e-9);
    // The corner is capped at 8; for example, a framed corner of 56.774 becomes exactly 8.
    QCOMPARE(corner, std::min(8.0, rounded_radius(on.screen->clip)));
  }

  void empty_picture_leaves_the_screen_black() {
    const DeviceProfile& p = profile_of("iphone16");
    // A null image and a zero-width image both skip the picture, so no 'P' appears and the screen
    // stays black.
    for (const QImage& empty : {QImage(), QImage(0, 10, QImage::Format_RGB32)}) {
      const Drawing d = classify(record_device(p, empty, false), p);
      QCOMPARE(QString::fromStdString(d.order), QStringLiteral("BBBbeSri"));
    }
    PaintRecorder recorder(10, 10);
    QPainter painter(&recorder);
    // Called directly with zero height, the cover helper records no operation at all.
    detail::_draw_cover(painter, QImage(5, 0, QImage::Format_RGB32), QRectF(0, 0, 10, 10), 90);
    painter.end();
    QVERIFY(recorder.ops.empty());
  }

  // The picture covers the screen; what overflows is the same on both sides, nothing is
  // letter-boxed, and the picture itself is handed to the painter, turned and scaled only by
  // the transform.
  void cover_crops_evenly_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<bool>("landscape");
    QTest::addColumn<int>("rotation");
    // The rotation column indexes expected_top_mid by rotation / 90, so only 0, 90, 180 and 270
    // are valid here.
    QTest::newRow("native portrait") << 1320 << 2868 << false << 0;
    QTest::newRow("wider portrait") << 1170 << 2532 << false << 0;
    QTest::newRow("square") << 1000 << 1000 << false << 0;
    QTest::newRow("upside down") << 1179 << 2556 << false << 180;
    QTest::newRow("code 1") << 1179 << 2556 << true << 270;
    QTest::newRow("code 2") << 1206 << 2622 << true << 90;
    QTest::newRow("landscape picture") << 1920 << 1080 << true << 0;
    QTest::newRow("landscape picture in portrait") << 1920 << 1080 << false << 0;
    QTest::newRow("one pixel") << 1 << 1 << true << 90;
  }
  void cover_crops_evenly() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(bool, landscape);
    QFETCH(int, rotation);
    const DeviceProfile& p = profile_of("iphone16promax");
    const QImage picture = solid_picture(w, h, Qt::white);
    const Drawing d = classify(record_device(p, picture, landscape, true, rotation), p);
    QVERIFY(d.picture);
    // An equal cacheKey means the painter received this very image, not a scaled or turned copy.
    QCOMPARE(d.picture->image.cacheKey(), picture.cacheKey());
    QCOMPARE(d.picture->image.size(), picture.size());

    const QRectF screen = d.screen->device_bounds();
    const QRectF drawn = d.picture->device_bounds();
    constexpr double EPS = 1e-6;
    // Cover means the picture is centred on the screen, is at least as large in both directions,
    // and matches the screen exactly in one of them.
    QVERIFY(std::abs(drawn.center().x() - screen.center().x()) < EPS);
    QVERIFY(std::abs(drawn.center().y() - screen.center().y()) < EPS);
    QVERIFY(drawn.width() >= screen.width() - EPS && drawn.height() >= screen.height() - EPS);
    QVERIFY(std::abs(drawn.width() - screen.width()) < EPS ||
            std::abs(drawn.height() - screen.height()) < EPS);
    // Turned by the transform: the picture's top edge ends up where `rotation` takes it.
    const QPointF top_mid =
        d.picture->transform.map(QPointF(d.picture->rect.center().x(), d.picture->rect.top()));
    const QPointF expected_top_mid[] = {
        {drawn.center().x(), drawn.top()},     // 0
        {drawn.right(), drawn.center().y()},   // 90: top to the right
        {drawn.center().x(), drawn.bottom()},  // 180
        {drawn.left(), drawn.center().y()},    // 270: top to the left
    };
    const QPointF want = expected_top_mid[rotation / 90];
    QVERIFY(std::abs(top_mid.x() - want.x()) < EPS && std::abs(top_mid.y() - want.y()) < EPS);
  }

  // The same in pixels: a picture of another shape fills the screen to every edge, and the
  // left and right strips it loses are equal.
  void cover_in_pixels() {
    const DeviceProfile& p = profile_of("iphone16promax");
    // Square picture: red left quarter, blue right quarter, green in between.
    QImage picture(400, 400, QImage::Format_RGB32);
    picture.fill(Qt::green);
    for (int y = 0; y < 400; ++y) {
      for (int x = 0; x < 100; ++x) {
        picture.setPixel(x, y, qRgb(255, 0, 0));
        picture.setPixel(399 - x, y, qRgb(0, 0, 255));
      }
    }
    const Drawing d = classify(record_device(p, picture, false), p);
    const QRectF screen = d.screen->device_bounds();

    QImage out(1000, 1000, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::white);
    QPainter painter(&out);
    paint_device(painter, TARGET, p, picture, false);
    painter.end();

    // Square cover of a 420 x 914 screen: 914 wide, so 246.6 cut on each side, and the
    // quarters (228.4 wide) are cut away entirely; green to both edges.
    const int y_mid = static_cast<int>(screen.center().y());
    // These margins keep the samples clear of the anti-aliased screen edge and rim.
    const int x_left = static_cast<int>(std::ceil(screen.left())) + 3;
    const int x_right = static_cast<int>(std::floor(screen.right())) - 4;
    QCOMPARE(QColor(out.pixel(x_left, y_mid)), QColor(Qt::green));
    QCOMPARE(QColor(out.pixel(x_right, y_mid)), QColor(Qt::green));
    const int x_mid = static_cast<int>(screen.center().x());
    // 60 units in from the top keeps the sample below the island, which ends about 45 units below
    // the screen top.
    QCOMPARE(QColor(out.pixel(x_mid, static_cast<int>(screen.top()) + 60)), QColor(Qt::green));
    QCOMPARE(QColor(out.pixel(x_mid, static_cast<int>(screen.bottom()) - 60)), QColor(Qt::green));
  }

  // At a device pixel ratio of 2 the picture is sampled into the screen's real pixels: stripes
  // two device pixels wide survive, which a picture drawn at logical resolution would lose.
  void picture_uses_device_pixels() {
    const DeviceProfile& p = profile_of("iphone16promax");
    const Drawing d = classify(record_device(p, QImage(), false), p);
    const QRectF screen = d.screen->device_bounds();
    // A picture with one picture pixel per device pixel at ratio 2.
    const int w = static_cast<int>(std::round(screen.width() * 2));
    const int h = static_cast<int>(std::round(screen.height() * 2));
    QImage stripes(w, h, QImage::Format_RGB32);
    for (int x = 0; x < w; ++x) {
      // Columns alternate black and white every two pixels, a period of four device pixels.
      const QRgb c = (x / 2) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
      for (int y = 0; y < h; ++y) stripes.setPixel(x, y, c);
    }
    QImage out(2000, 2000, QImage::Format_ARGB32_Premultiplied);
    // At ratio 2, the 2000-pixel image is 1000 logical units, so TARGET fills it.
    out.setDevicePixelRatio(2);
    out.fill(Qt::gray);
    QPainter painter(&out);
    paint_device(painter, TARGET, p, stripes, false);
    painter.end();

    // Forty device pixels around the screen centre, on its middle row.
    const int y = static_cast<int>(screen.center().y() * 2);
    int lo = 255;
    int hi = 0;
    for (int x = static_cast<int>(screen.center().x() * 2) - 20;
         x < static_cast<int>(screen.center().x() * 2) + 20; ++x) {
      lo = std::min(lo, qGray(out.pixel(x, y)));
      hi = std::max(hi, qGray(out.pixel(x, y)));
    }
    // Surviving stripes give gray values more than 150 apart; a picture averaged at logical
    // resolution would blur them to near gray.
    QVERIFY2(hi - lo > 150, qPrintable(QStringLiteral("stripes %1..%2").arg(lo).arg(hi)));
  }
};

ORVELLA_GUI_TEST(TestDeviceFrame);

}  // namespace
}  // namespace orvella::ui

#include "test_device_frame.moc"
