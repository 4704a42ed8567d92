/*
 * Draws a synthetic phone home screen with QPainter: wallpaper gradient, status bar, icon grid,
 * dock and home indicator, all sized from the screen's shorter side. It builds phone frame buffers
 * for each orientation code, and sends a picture through an H.264 encode and decode with an
 * external ffmpeg. `through_h264` caches each decoded picture as a PNG named by a digest of its
 * input, and writes temporary raw files that are removed after every attempt. Failures return no
 * image and leave a message in `*error`.
 */
#include "tests/orvella/ui/phone_picture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QStandardPaths>
#include <QTransform>
#include <algorithm>
#include <array>

namespace orvella::ui::test {
namespace {

// Per-run limit for each ffmpeg process, in milliseconds.
constexpr int FFMPEG_LIMIT_MS = 60000;

// Icon colours, chosen by index modulo 12; APP_NAMES uses the same index for the label.
const std::array<QColor, 12> ICON_COLORS = {
    QColor("#34c759"), QColor("#007aff"), QColor("#ff9500"), QColor("#ff3b30"),
    QColor("#5856d6"), QColor("#ffcc00"), QColor("#af52de"), QColor("#5ac8fa"),
    QColor("#ff2d55"), QColor("#8e8e93"), QColor("#30b0c7"), QColor("#a2845e"),
};
const std::array<const char*, 12> APP_NAMES = {
    "Messages", "Mail", "Photos", "Calendar", "Podcasts", "Notes",
    "Music",    "Maps", "Health", "Settings", "Weather",  "Wallet",
};

void draw_icon(QPainter& p, QRectF r, int index, double label_px) {
  const QColor c = ICON_COLORS[index % ICON_COLORS.size()];
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, c.lighter(120));
  g.setColorAt(1, c);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  // Corner radius is 22.5% of the icon's width: a 100-pixel icon gets 22.5-pixel corners.
  p.drawRoundedRect(r, r.width() * 0.225, r.width() * 0.225);
  // A simple white glyph so that icons are not plain tiles.
  p.setBrush(QColor(255, 255, 255, 230));
  // Inset by 30% on every side, the glyph covers the middle 40% of the tile.
  const QRectF glyph =
      r.adjusted(r.width() * 0.3, r.height() * 0.3, -r.width() * 0.3, -r.height() * 0.3);
  // The glyph shape cycles with the index: 0 an ellipse, 1 a rounded square, 2 a triangle.
  if (index % 3 == 0) {
    p.drawEllipse(glyph);
  } else if (index % 3 == 1) {
    p.drawRoundedRect(glyph, glyph.width() * 0.15, glyph.width() * 0.15);
  } else {
    QPainterPath tri;
    tri.moveTo(glyph.center().x(), glyph.top());
    tri.lineTo(glyph.bottomRight());
    tri.lineTo(glyph.bottomLeft());
    tri.closeSubpath();
    p.drawPath(tri);
  }
  // A label size of 0 draws no label, as the dock's icons do.
  if (label_px > 0) {
    QFont f("DejaVu Sans");
    f.setPixelSize(static_cast<int>(label_px));
    p.setFont(f);
    p.setPen(Qt::white);
    // The label box is 1.6 icon widths wide, reaching 0.3 widths past each side of the icon, and
    // starts 0.4 label heights below it.
    const QRectF label(r.left() - r.width() * 0.3, r.bottom() + label_px * 0.4, r.width() * 1.6,
                       label_px * 1.4);
    p.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
               QString::fromLatin1(APP_NAMES[index % APP_NAMES.size()]));
  }
}

void draw_status_bar(QPainter& p, QSizeF s, double unit, bool landscape) {
  QFont f("DejaVu Sans");
  f.setBold(true);
  // Landscape uses a slightly smaller status-bar font.
  f.setPixelSize(static_cast<int>(unit * (landscape ? 0.9 : 1.1)));
  p.setFont(f);
  p.setPen(Qt::white);
  const double bar_h = unit * 3.2;
  const double side = landscape ? s.width() * 0.06 : s.width() * 0.08;
  p.drawText(QRectF(side, 0, s.width() * 0.3, bar_h), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("9:41"));
  // Signal bars and battery on the right.
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const double right = s.width() - side;
  // Shared bottom line for the signal bars and the battery: half the bar height plus 0.45 units.
  const double base = bar_h / 2 + unit * 0.45;
  const double bw = unit * 0.22;
  for (int i = 0; i < 4; ++i) {
    // Bar heights grow 0.35, 0.55, 0.75 and 0.95 units, placed 1.6 bar widths apart from 4.2 units
    // left of the right margin.
    const double h = unit * (0.35 + 0.2 * i);
    p.drawRoundedRect(QRectF(right - unit * 4.2 + i * bw * 1.6, base - h, bw, h), bw / 3, bw / 3);
  }
  const QRectF battery(right - unit * 2.1, base - unit * 0.9, unit * 1.9, unit * 0.9);
  p.setPen(QPen(QColor(255, 255, 255, 140), unit * 0.08));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(battery, unit * 0.25, unit * 0.25);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // The fill is inset 0.15 units on three sides and 0.55 on the right.
  p.drawRoundedRect(battery.adjusted(unit * 0.15, unit * 0.15, -unit * 0.55, -unit * 0.15),
                    unit * 0.12, unit * 0.12);
}

}  // namespace

QImage home_screen(QSize size) {
  QImage img(size, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QSizeF s(size);
  // For example, 640×480 is landscape, its short side is 480 and a unit is 20 pixels.
  const bool landscape = s.width() > s.height();
  const double short_side = std::min(s.width(), s.height());
  const double unit = short_side / 24;  // about the height of a status-bar letter

  QLinearGradient wall(0, 0, s.width(), s.height());
  wall.setColorAt(0.0, QColor("#1d2b64"));
  wall.setColorAt(0.55, QColor("#6b3fa0"));
  wall.setColorAt(1.0, QColor("#f8a65b"));
  p.fillRect(QRectF(QPointF(0, 0), s), wall);

  draw_status_bar(p, s, unit, landscape);

  // Eight by two icons in landscape and four by five in portrait; icon indices run row by row as r
  // × cols + c.
  const int cols = landscape ? 8 : 4;
  const int rows = landscape ? 2 : 5;
  const double grid_top = landscape ? s.height() * 0.16 : s.height() * 0.09;
  const double grid_h = landscape ? s.height() * 0.52 : s.height() * 0.56;
  const double cell_w = s.width() * (landscape ? 0.84 : 0.88) / cols;
  const double left = s.width() * (landscape ? 0.08 : 0.06);
  const double cell_h = grid_h / rows;
  // Room for the label under each icon on squarer screens (iPad) too.
  const double icon =
      std::min({short_side * (landscape ? 0.15 : 0.16), cell_w * 0.62, cell_h * 0.62});
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const QRectF cell(left + c * cell_w, grid_top + r * cell_h, cell_w, cell_h);
      // Each icon is centred across its cell and sits 12% of the cell height below its top,
      // leaving room for the label beneath.
      const QRectF ir(cell.center().x() - icon / 2, cell.top() + cell_h * 0.12, icon, icon);
      draw_icon(p, ir, r * cols + c, unit * 0.62);
    }
  }

  // Dock: a frosted bar with four icons above the home indicator.
  const double dock_h = icon * 1.45;
  const double dock_w = landscape ? s.width() * 0.5 : s.width() * 0.92;
  // The dock sits 6% of the short side above the bottom edge, centred across the width.
  const QRectF dock((s.width() - dock_w) / 2, s.height() - dock_h - short_side * 0.06, dock_w,
                    dock_h);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 70));
  p.drawRoundedRect(dock, dock_h * 0.32, dock_h * 0.32);
  for (int i = 0; i < 4; ++i) {
    const double cx = dock.left() + dock.width() * (i + 0.5) / 4;
    // The dock uses indices 1, 4, 7 and 10, all rounded-square glyphs, with no labels.
    draw_icon(p, QRectF(cx - icon / 2, dock.center().y() - icon / 2, icon, icon), 1 + 3 * i, 0);
  }

  // Home indicator: a pill 36% of the short side wide, 2.5% of it above the bottom.
  const double bar_w = short_side * 0.36;
  const double bar_h = short_side * 0.012;
  p.setBrush(QColor(255, 255, 255, 220));
  p.drawRoundedRect(
      QRectF((s.width() - bar_w) / 2, s.height() - short_side * 0.025 - bar_h, bar_w, bar_h),
      bar_h / 2, bar_h / 2);
  // Painting is finished before the image is returned.
  p.end();
  return img;
}

QImage phone_buffer(QSize native, int code) {
  // Codes 1 and 2 lay the content out at the transposed size and turn it by ±90°, giving back the
  // native shape. For example, 390×844 with code 1 draws 844×390 and rotates it to 390×844.
  if (code == 1 || code == 2) {
    // The content is laid out landscape; the phone's buffer keeps its native portrait shape,
    // so the content lies in it turned against the turn the view will make.
    const QImage content = home_screen(native.transposed());
    return content.transformed(QTransform().rotate(code == 1 ? 90 : -90));
  }
  const QImage content = home_screen(native);
  // Code 3 turns the content upside down; any other code returns it unchanged.
  return code == 3 ? content.transformed(QTransform().rotate(180)) : content;
}

std::optional<QImage> through_h264(const QImage& img, const QString& dir, QString* error) {
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  // error is written on each failure path and must point to a QString.
  if (ffmpeg.isEmpty()) {
    *error = QStringLiteral("ffmpeg not found");
    return std::nullopt;
  }
  // If the folder cannot be made, opening the source file fails below and reports it.
  QDir().mkpath(dir);
  const QString size = QStringLiteral("%1x%2").arg(img.width()).arg(img.height());
  // Raw BGRA both ways: no image codec but H.264 in the path, and no time spent on PNG.
  const QImage bgra = img.convertToFormat(QImage::Format_ARGB32);
  // The decoded picture is kept in the build folder under the digest of what went in, so a
  // rerun pays for the encoder only when a picture changed.
  QCryptographicHash digest(QCryptographicHash::Sha256);
  // The size goes into the digest too, so the same bytes at a different shape give a different
  // key.
  digest.addData(size.toUtf8());
  for (int y = 0; y < bgra.height(); ++y) {
    // Only width × 4 bytes of each line are hashed, so scan-line padding never changes the key.
    digest.addData(
        QByteArrayView(reinterpret_cast<const char*>(bgra.constScanLine(y)), bgra.width() * 4));
  }
  // The key is the first 16 hex characters (64 bits) of the SHA-256.
  const QString key = QString::fromLatin1(digest.result().toHex().left(16));
  const QString source = dir + QStringLiteral("/source.bgra");
  const QString stream = dir + QStringLiteral("/picture.h264");
  const QString decoded = dir + QStringLiteral("/decoded.bgra");
  // Kept as PNG: lossless, and a fifteenth of the raw size.
  const QString cached = dir + QStringLiteral("/decoded-") + key + QStringLiteral(".png");
  // Temporary files are removed after each attempt, on success and failure alike.
  const auto remove_files = [&] {
    for (const QString& f : {source, stream, decoded}) QFile::remove(f);
  };
  // A cached PNG counts only if it loads at the requested size; it is converted to match what a
  // fresh decode returns.
  if (QImage kept(cached); kept.size() == img.size())
    return kept.convertToFormat(QImage::Format_RGB32);
  {
    QFile out(source);
    if (!out.open(QIODevice::WriteOnly)) {
      *error = QStringLiteral("cannot write ") + source;
      return std::nullopt;
    }
    for (int y = 0; y < bgra.height(); ++y) {
      out.write(reinterpret_cast<const char*>(bgra.constScanLine(y)), bgra.width() * 4);
    }
  }
  const auto run = [&](const QStringList& args) {
    QProcess proc;
    // Merged channels put ffmpeg's error messages into readAll for the error text.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(ffmpeg, QStringList{"-v", "error", "-y"} + args);
    // On timeout the process is killed and given 5 s to end before the failure is reported.
    if (!proc.waitForFinished(FFMPEG_LIMIT_MS)) {
      proc.kill();
      proc.waitForFinished(5000);
      *error = QStringLiteral("ffmpeg did not finish: ") + args.join(' ');
      return false;
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
      *error = QString::fromLocal8Bit(proc.readAll());
      return false;
    }
    return true;
  };
  // 4:2:0 needs even sizes, as a phone's encoder has; odd native sizes go 4:4:4.
  const bool even = img.width() % 2 == 0 && img.height() % 2 == 0;
  // Encode, then decode; && skips decoding when encoding failed.
  const bool ok =
      run({"-f",      "rawvideo", "-pix_fmt",  "bgra", "-s",       size,
           "-i",      source,     "-frames:v", "1",    "-c:v",     "libx264",
           "-preset", "fast",     "-crf",      "20",   "-pix_fmt", even ? "yuv420p" : "yuv444p",
           "-f",      "h264",     stream}) &&
      run({"-i", stream, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", decoded});
  QFile in(decoded);
  // Decoded bytes are read only after success; an unreadable file gives an empty array, which
  // fails the size check.
  const QByteArray pixels = ok && in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  remove_files();
  if (!ok) return std::nullopt;
  // The decoded picture must be exactly width × height × 4 bytes: 390×844 needs 1,316,640.
  if (pixels.size() != qsizetype(img.width()) * img.height() * 4) {
    *error = QStringLiteral("decoded picture has %1 bytes").arg(pixels.size());
    return std::nullopt;
  }
  // The picture as the decoder hands it over: Format_RGB32 over BGRA bytes.
  const QImage picture = QImage(reinterpret_cast<const uchar*>(pixels.constData()), img.width(),
                                img.height(), img.width() * 4, QImage::Format_RGB32)
                             .copy();
  // If saving fails, the next run simply encodes the picture again.
  picture.save(cached);
  return picture;
}

}  // namespace orvella::ui::test
