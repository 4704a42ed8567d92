#pragma once

// ViewRecorder records what the audience sees: the device as a frame view paints it
// (background, frame, picture, pointer and ripples), rendered on the GUI thread into a picture
// of fixed size and encoded with libx264 on the encoder's own thread. The GUI thread renders
// only when the encoder is idle and never waits for it: pictures it could not take are
// skipped, and the file keeps real time through the capture times.

#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "orvella/record/event.h"

namespace orvella::record {
class FrameEncoder;
}

namespace orvella::ui {

class FrameView;

// The recording size for a view of `view` pixels: that size, scaled down to fit 1920 x 1080
// when larger, each side even.
QSize recording_size(QSize view);

class ViewRecorder : public QObject {
  Q_OBJECT

 public:
  // Records into `path` whatever view `shown` returns at each capture (the main view, or the
  // floating one while it is shown), at the size of the view shown now. `on_event` runs on the
  // encoder's thread. Starts the encoder's thread; does not block.
  ViewRecorder(std::function<FrameView*()> shown, const std::filesystem::path& path, int fps,
               std::function<void(const record::RecorderEvent&)> on_event,
               QObject* parent = nullptr);
  // stop().
  ~ViewRecorder() override;

  // Renders the view and hands it to the encoder, unless the encoder is still busy. GUI
  // thread; one paint of the view at the recording size (a few milliseconds).
  void capture();
  // Finishes the file: blocks the GUI thread up to 3 s for the encoder to write what it has.
  void stop();

  QSize size() const { return _size; }
  // Pictures not recorded: skipped while the encoder was busy.
  std::uint64_t skipped() const { return _skipped; }
  std::uint64_t captured() const { return _captured; }

 private:
  std::function<FrameView*()> _shown;
  QSize _size;
  std::unique_ptr<record::FrameEncoder> _encoder;
  // Captures also while the phone sends nothing (a still screen), so that the pointer and
  // its ripples are recorded.
  QTimer _idle;
  std::uint64_t _skipped = 0;
  std::uint64_t _captured = 0;
};

}  // namespace orvella::ui
