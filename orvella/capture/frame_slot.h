#pragma once

// The bridge between the threads that make pictures (a decoder host's reader thread, a capture
// thread) and the GUI thread that shows them: one copy into a QImage on the worker, a one-slot
// hand-off that keeps only the newest image and wakes the GUI thread at most once per image,
// and _Source, the base of every video source, with the signals the views connect to.

#include <QImage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace orvella::capture {

// Copies `height` rows of `width` BGRA pixels, `stride` bytes apart in `view`, into a new
// image of Format_RGB32 (each pixel the word 0xffRRGGBB; the fourth byte is ignored). The
// image owns its pixels, so the buffer may be reused once this returns. Gives a null image when
// the sizes are not positive, a row is shorter than width * 4 bytes or `view` is too short.
QImage qimage_from_buffer(std::span<const std::uint8_t> view, int width, int height, int stride);

// Holds the newest image not yet taken. put() from any thread; take() and clear() on the GUI
// thread. frame_available is emitted only when an image lands in a slot that has not been
// notified since the last take(), so the GUI's event queue holds at most one delivery per slot
// and a slow GUI skips pictures instead of queueing them.
class FrameSlot : public QObject {
  Q_OBJECT

 public:
  explicit FrameSlot(QObject* parent = nullptr) : QObject(parent) {}

  void put(QImage img);
  std::optional<QImage> take();
  void clear();

 signals:
  void frame_available();

 private:
  std::mutex _lock;            // held only to exchange the two fields below, never while emitting
  std::optional<QImage> _img;  // guarded by _lock
  bool _pending = false;       // guarded by _lock: notified and not taken since
};

// Base of every video source (network, USB, macOS probe). Created on the GUI thread and living
// there, so `slot`'s notification from a worker reaches _deliver as a queued call.
class _Source : public QObject {
  Q_OBJECT

 public:
  explicit _Source(QObject* parent = nullptr);

  virtual void start() = 0;
  virtual void stop() = 0;

  // The on_frame callback given to this source's DecoderHost; runs on the host's reader
  // thread and makes the one GUI-side copy of the picture there.
  void _on_decoded(std::span<const std::uint8_t> view, int width, int height, int stride);

  // The queued connection type, for a signal a worker emits whose slot must run on the GUI
  // thread even where the connection would otherwise be direct.
  static Qt::ConnectionType _queued() { return Qt::QueuedConnection; }

  FrameSlot slot;

 signals:
  void frame_ready(const QImage& img);  // on the GUI thread
  void status(const QString& text);
  void running_changed(bool running);
  void disconnected();
  void phone_changed(const QString& name);    // empty when no phone is connected
  void orientation_changed(int orientation);  // code 0 to 3

 private slots:
  void _deliver();
};

}  // namespace orvella::capture
