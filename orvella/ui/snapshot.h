#pragma once

// Snapshots: the device exactly as a frame view shows it (profile, frame on or off, the
// phone's turn, the current picture) on a transparent background, drawn by the same painter
// at the picture's own resolution, so its screen area holds the decoded pixels one for one.
// GUI thread only.

#include <QDateTime>
#include <QImage>
#include <QString>

namespace orvella::ui {

class FrameView;

// The snapshot of what `view` shows. Without a picture the screen is black at the profile's
// native resolution. Blocks the GUI thread for one paint at that size (a few milliseconds).
QImage render_snapshot(const FrameView& view);

// "{folder}/Orvella {date} {time}.png", with " (2)", " (3)" … before ".png" while the name is
// taken.
QString snapshot_path(const QString& folder, const QDateTime& when);

// Renders the snapshot, puts it on the clipboard and writes it as a PNG into `folder`
// (created when missing). Returns the status text that says where it went. Blocks the GUI
// thread for the paint and the PNG encoding and write (tens of milliseconds for a phone-sized
// picture).
QString take_snapshot(const FrameView& view, const QString& folder);

}  // namespace orvella::ui
