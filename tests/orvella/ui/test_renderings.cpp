/*
 * Renders each FrameView variant to PNG files for a person to look at, rather than asserting on
 * their pixels. render() paints the widget into a transparent premultiplied image at a chosen
 * device pixel ratio. save() writes that image under render_dir() and records a failure naming the
 * path if the write fails. every_profile feeds each profile a picture that has been through H.264
 * and renders every combination in a fresh view. It keeps the ratio-1 images under their file
 * names so the contact sheet can look them up again. presenter_pointer drives the view with
 * synthetic mouse events built by mouse().
 */
#include <QDir>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <map>

#include "orvella/ui/frame_view.h"
#include "orvella/ui/profiles.h"
#include "tests/orvella/ui/phone_picture.h"
#include "tests/support/qtest_registry.h"

// Renderings of every device to look at: written into the build folder, never committed.
// For each profile, upright and lying both ways, with a decoded phone picture and black, frame
// on and off, at device pixel ratios 1 and 2; a contact sheet per profile; and the presenter
// pointer on an opaque and a see-through background.

namespace orvella::ui {
namespace {

// The contact sheet halves this, giving cells of 360 pixels.
constexpr int VIEW = 720;  // logical size of the rendered view

// The folder comes from the build as the ORVELLA_UI_RENDER_DIR macro.
QString render_dir() {
  return QStringLiteral(ORVELLA_UI_RENDER_DIR);
}

// The image is sized in physical pixels, so a 720-wide view becomes 1440 wide at ratio 2. Setting
// the ratio lets the widget paint in logical coordinates. Whatever it leaves unpainted stays
// transparent.
QImage render(FrameView& view, qreal dpr) {
  QImage out(view.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::transparent);
  view.render(&out, QPoint(), QRegion(), QWidget::RenderFlags());
  return out;
}

// Transparent pixels shown over a checkerboard, as the desktop would show through.
QImage over_checkerboard(const QImage& img) {
  QImage out(img.size(), QImage::Format_RGB32);
  out.setDevicePixelRatio(img.devicePixelRatio());
  QPainter p(&out);
  const int cell = 16 * static_cast<int>(img.devicePixelRatio());
  for (int y = 0; y < out.height(); y += cell) {
    for (int x = 0; x < out.width(); x += cell) {
      const bool dark = ((x + y) / cell) % 2;
      p.fillRect(QRectF(x / img.devicePixelRatio(), y / img.devicePixelRatio(),
                        cell / img.devicePixelRatio(), cell / img.devicePixelRatio()),
                 dark ? QColor(90, 110, 140) : QColor(200, 205, 215));
    }
  }
  // The RGB32 target has no alpha, so the source's transparent areas show the checkerboard
  // underneath.
  p.drawImage(0, 0, img);
  return out;
}

void save(const QImage& img, const QString& name) {
  const QString path = render_dir() + '/' + name + QStringLiteral(".png");
  // QVERIFY2 returns only from this helper. The failure is recorded against the running test, but
  // the caller carries on.
  QVERIFY2(img.save(path), qPrintable(path));
}

void mouse(FrameView& view, QEvent::Type type, QPointF at, Qt::MouseButton button) {
  // A release carries no held buttons, while a press or move carries the given button. The global
  // position is mapped from the view's local one.
  QMouseEvent event(type, at, view.mapToGlobal(at), button,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                    Qt::NoModifier);
  QApplication::sendEvent(&view, &event);
}

class TestRenderings : public QObject {
  Q_OBJECT

 private slots:
  // mkpath also succeeds when the folder already exists.
  void initTestCase() { QVERIFY(QDir().mkpath(render_dir())); }

  void every_profile() {
    for (const DeviceProfile& p : PROFILES) {
      const QString key = QString::fromLatin1(p.key.data(), p.key.size());
      std::map<QString, QImage> sheet_cells;
      // Each code is passed both to phone_buffer and to set_orientation. Code 0 is named
      // "portrait" and the others "code1" and "code2". The contact sheet loop below must use the
      // same three names.
      for (int code : {0, 1, 2}) {
        QString error;
        const std::optional<QImage> decoded =
            test::through_h264(test::phone_buffer(QSize(p.screen_w, p.screen_h), code),
                               render_dir() + "/h264-cache", &error);
        // A missing decoder or encoder skips the whole test function instead of failing it.
        if (!decoded) QSKIP(qPrintable(QStringLiteral("no decoded picture: ") + error));
        QCOMPARE(decoded->size(), QSize(p.screen_w, p.screen_h));

        const QString turn =
            code == 0 ? QStringLiteral("portrait") : QStringLiteral("code%1").arg(code);
        for (bool with_picture : {true, false}) {
          for (bool frame : {true, false}) {
            // A fresh view for each combination keeps state from leaking between files.
            FrameView view(p);
            view.resize(VIEW, VIEW);
            view.show_frame = frame;
            view.set_frame(*decoded);
            view.set_orientation(code);
            // Black: the stream ended, as after a disconnect.
            if (!with_picture) view.clear_frame();
            const QString name =
                QStringLiteral("%1_%2_%3_%4")
                    .arg(key, turn,
                         with_picture ? QStringLiteral("picture") : QStringLiteral("black"),
                         frame ? QStringLiteral("frame") : QStringLiteral("bare"));
            for (qreal dpr : {1.0, 2.0}) {
              const QImage img = render(view, dpr);
              save(img, name + QStringLiteral("_dpr%1").arg(dpr));
              // Only ratio-1 images go to the sheet, stored under the file name without the ratio
              // suffix.
              if (dpr == 1.0) sheet_cells[name] = img;
            }
          }
        }
      }

      // Contact sheet: one row per turn, columns picture/black x frame/bare, at half size.
      const int cell = VIEW / 2;
      // Four columns by three rows of 360-pixel cells make a 1440 by 1080 sheet.
      QImage sheet(cell * 4, cell * 3, QImage::Format_RGB32);
      sheet.fill(Qt::black);
      QPainter painter(&sheet);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      int row = 0;
      for (const char* turn : {"portrait", "code1", "code2"}) {
        int col = 0;
        for (const char* pic : {"picture", "black"}) {
          for (const char* fr : {"frame", "bare"}) {
            const QString name = QStringLiteral("%1_%2_%3_%4").arg(key, turn, pic, fr);
            // operator[] inserts an empty image for a name never stored, so these names must match
            // the ones built above exactly.
            painter.drawImage(QRect(col * cell, row * cell, cell, cell), sheet_cells[name]);
            ++col;
          }
        }
        ++row;
      }
      // Painting is ended before the sheet is saved.
      painter.end();
      save(sheet, QStringLiteral("sheet_") + key);
    }
  }

  // Renders the pointer overlay with the default profile, once over the normal background and once
  // with transparent_bg set.
  void presenter_pointer() {
    const DeviceProfile& p = *find_profile(DEFAULT_PROFILE);
    QString error;
    const std::optional<QImage> decoded = test::through_h264(
        test::phone_buffer(QSize(p.screen_w, p.screen_h), 0), render_dir() + "/h264-cache", &error);
    if (!decoded) QSKIP(qPrintable(QStringLiteral("no decoded picture: ") + error));

    FrameView view(p);
    view.resize(VIEW, VIEW);
    view.set_frame(*decoded);
    view.set_pointer_enabled(true);
    // Five clicks at different ages, then the cursor resting over the screen.
    const QPointF clicks[] = {{250, 250}, {470, 300}, {330, 420}, {150, 600}, {560, 640}};
    for (const QPointF& at : clicks) {
      mouse(view, QEvent::MouseButtonPress, at, Qt::LeftButton);
      mouse(view, QEvent::MouseButtonRelease, at, Qt::LeftButton);
      // The slot is invoked by name, so it must stay invokable. Each click gets four advances here
      // plus four for every later click: the first click gets 20 in all and the last gets 4.
      for (int i = 0; i < 4; ++i) QMetaObject::invokeMethod(&view, "_advance_ripples");
    }
    mouse(view, QEvent::MouseMove, QPointF(400, 500), Qt::NoButton);
    for (qreal dpr : {1.0, 2.0}) {
      save(render(view, dpr), QStringLiteral("pointer_opaque_dpr%1").arg(dpr));
      view.transparent_bg = true;
      save(over_checkerboard(render(view, dpr)),
           QStringLiteral("pointer_transparent_dpr%1").arg(dpr));
      // Reset so the next ratio's first render is opaque again.
      view.transparent_bg = false;
    }
  }
};

ORVELLA_GUI_TEST(TestRenderings);

}  // namespace
}  // namespace orvella::ui

#include "test_renderings.moc"
