#pragma once

// Phone pictures for the renderings: a home screen drawn at a profile's native size, sent
// through a real H.264 encode and decode with the ffmpeg command-line tool, as a phone's
// stream would arrive.

#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

namespace orvella::ui::test {

// A home screen of `size` pixels: status bar with the time at the top, app icons, a dock and
// the home indicator at the bottom, so that the picture's top edge is plain to see. A landscape
// size gives the landscape layout.
QImage home_screen(QSize size);

// What the phone sends for orientation code `code` (0 to 3) on a screen of `native` pixels
// (portrait): the screen's content in its native buffer, turned so that the frame view's
// rotation puts it upright again.
QImage phone_buffer(QSize native, int code);

// `img` encoded as one H.264 picture and decoded again, with the ffmpeg tool, using `dir` for
// the intermediate files. None when ffmpeg is missing or fails within its time limit
// (60 s a run); `error` then says why.
std::optional<QImage> through_h264(const QImage& img, const QString& dir, QString* error);

}  // namespace orvella::ui::test
