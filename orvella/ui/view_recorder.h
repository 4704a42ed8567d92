#pragma once

// ViewRecorder records what the audience sees: the device as a frame view paints it
// (background, frame, picture, pointer and ripples), encoded with libx264 on the encoder's own
// thread at a size fixed at the start. Each time the view has painted, and the encoder is
// idle, the GUI thread copies the view's pixels out of the window's backing store (where the
// paint just put them), which costs a copy rather than a second paint; scaling and colour
// conversion happen on the encoder's thread. Where the backing store is not an image, the view
// is rendered again instead. The GUI thread never waits for the encoder: pictures it could not
// take are skipped, and the file keeps real time through the capture times.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "orvella/record/event.h"
#include "orvella/record/frame_encoder.h"

namespace orvella::ui {

class FrameView;

// The recording size for a view of `view` pixels: that size, scaled down to fit 1920 x 1080
// when larger, each side even.
QSize recording_size(QSize view);

class ViewRecorder : public QObject {
  Q_OBJECT

 public:
  // Records into `path` whatever view `shown` returns at each capture (the main view, or the
  // floating one while it is shown), at the size of the view shown now; with `sound`, the file
  // also carries what reaches pcm_tap(). `on_event` runs on the encoder's thread. Starts the
  // encoder's thread; does not block.
  ViewRecorder(std::function<FrameView*()> shown, const std::filesystem::path& path, int fps,
               std::function<void(const record::RecorderEvent&)> on_event,
               QObject* parent = nullptr, bool sound = false);
  // stop().
  ~ViewRecorder() override;

  // Hands the view's current pixels to the encoder, unless it is still busy. GUI thread; a
  // copy of the view's pixels (a fraction of a millisecond), or a paint of the view where the
  // backing store cannot be read.
  void capture();
  // Finishes the file: blocks the GUI thread up to 3 s for the encoder to write what it has.
  void stop();

  // Where the source hands the sound to record (see record::FrameEncoder::pcm_tap).
  std::shared_ptr<audio::PcmTap> pcm_tap() const { return _tap; }

  QSize size() const { return _size; }
  // Pictures not recorded: skipped while the encoder was busy.
  std::uint64_t skipped() const { return _skipped; }
  std::uint64_t captured() const { return _captured; }
  // Of the captured pictures, those that took a paint of their own (no readable backing store).
  std::uint64_t rendered() const { return _rendered; }

 protected:
  // After each paint of the watched view, capture what it painted.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // capture(); `always` hands the picture over even while the encoder is busy (replacing the
  // one waiting), for the first picture, which fixes the file's start.
  void _take(bool always);
  // The watched view's pixels now, or none without a view.
  std::optional<record::BgraPicture> _picture();
  // Watches the view shown now, moving from the one watched before.
  void _watch();
  // Asks the view to paint when it has not for a while.
  void _idle_tick();

  std::function<FrameView*()> _shown;
  QSize _size;
  std::unique_ptr<record::FrameEncoder> _encoder;
  std::shared_ptr<audio::PcmTap> _tap;  // the encoder's, kept past stop() for whoever holds it
  QPointer<FrameView> _watched;
  // Captures also while nothing paints (a still screen), so that the file has pictures.
  QTimer _idle;
  bool _in_paint = false;        // rendering the view ourselves: its paint is not a cue
  bool _capture_queued = false;  // a capture after the view's paint is on its way
  std::uint64_t _skipped = 0;
  std::uint64_t _captured = 0;
  std::uint64_t _rendered = 0;
};

}  // namespace orvella::ui
